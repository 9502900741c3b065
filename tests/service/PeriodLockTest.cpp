// The period lock through the real service: the lock day itself refused and the day after
// accepted, for every voucher kind; modifications that would move a voucher into or out of the
// locked period refused with the voucher left as it was; no voucher number used up by a refusal;
// opening balances frozen while reads stay as they were; unlocking; dates that are no dates; a date
// the database cannot convert failing where and as it does without a lock; and the lock moving
// while sixteen writers create vouchers, after which no voucher on or before a lock's day turns up
// that was not there when that lock replied.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "processor/xml/ReplyDocument.h"
#include "tests/support/ServiceSession.h"
#include "tests/support/SessionRequest.h"

namespace qv::test {
namespace {

struct TKind {
  const char* Create;
  const char* Modify;
  const char* CreateRoot;
  const char* ModifyRoot;
  const char* Master;
  const char* Generator;
  const char* Line;
};

const TKind kKinds[] = {
    {"/CreateDebitVoucher", "/ModifyDebitVoucher", "CreateDebitvoucherReply", "ModifyDebitvoucherReply", "dvmaster",
     "dvmaster_ID", "<details><detail><acccode>5-1</acccode><amount>10</amount></detail></details>"},
    {"/CreateCreditVoucher", "/ModifyCreditVoucher", "CreateCreditvoucherReply", "ModifyCreditvoucherReply", "cvmaster",
     "cvmaster_ID", "<details><detail><acccode>4-1</acccode><amount>10</amount></detail></details>"},
    {"/CreateJournalVoucher", "/ModifyJournalVoucher", "CreateJournalvoucherReply", "ModifyDebitvoucherReply", "jvmaster",
     "jvmaster_ID",
     "<details><detail><acccode>5-2</acccode><amountdb>10</amountdb></detail>"
     "<detail><acccode>1-2</acccode><amountcr>10</amountcr></detail></details>"},
};

constexpr const char* kLockedReply = "<SetPeriodLockReply><isSuccess>1</isSuccess></SetPeriodLockReply>";

class PeriodLockTest : public ::testing::Test {
 protected:
  std::string Lock(const std::string& through) { return books_.Call("/SetPeriodLock", Element("lockedthrough", through)); }
  std::string LockedThrough() { return books_.Call("/GetPeriodLock"); }

  std::string Generator(const TKind& kind) {
    return QueryRows(books_.Db(), std::string("select gen_id(") + kind.Generator + ", 0) from rdb$database")[0][0];
  }
  // Creates a voucher of the kind and returns its number.
  std::string Create(const TKind& kind, const std::string& date) {
    EXPECT_EQ(books_.Call(kind.Create, Element("date", date) + kind.Line), xml::kSuccessFixed) << kind.Create << " " << date;
    return Generator(kind);
  }
  std::string Modify(const TKind& kind, const std::string& number, const std::string& date) {
    return books_.Call(kind.Modify, Element("voucherno", number) + Element("date", date) + kind.Line);
  }
  std::string StoredDate(const TKind& kind, const std::string& number) {
    return QueryRows(books_.Db(), std::string("select voucherdate from ") + kind.Master + " where voucherno = ?", {number})[0][0];
  }

  TServiceSession books_;
};

TEST_F(PeriodLockTest, VouchersOnOrBeforeTheLockDayAreNeitherCreatedNorChanged) {
  EXPECT_EQ(LockedThrough(), "<GetPeriodLockReply><isSuccess>1</isSuccess><lockedthrough></lockedthrough></GetPeriodLockReply>");
  std::vector<std::string> inside, outside;
  for (const TKind& kind : kKinds) {
    inside.push_back(Create(kind, "2026-03-15"));
    outside.push_back(Create(kind, "2026-04-10"));
  }

  EXPECT_EQ(Lock("2026-03-31"), kLockedReply);
  EXPECT_EQ(LockedThrough(),
            "<GetPeriodLockReply><isSuccess>1</isSuccess><lockedthrough>2026-03-31</lockedthrough></GetPeriodLockReply>");

  for (std::size_t k = 0; k < std::size(kKinds); ++k) {
    const TKind& kind = kKinds[k];
    SCOPED_TRACE(kind.Create);
    const std::string numberBefore = Generator(kind);
    EXPECT_EQ(books_.Call(kind.Create, Element("date", "2026-03-31") + kind.Line),
              xml::MessageFailure(kind.CreateRoot, "Period locked through 2026-03-31"));
    EXPECT_EQ(books_.Call(kind.Create, Element("date", "2025-12-01") + kind.Line),
              xml::MessageFailure(kind.CreateRoot, "Period locked through 2026-03-31"));
    EXPECT_EQ(Generator(kind), numberBefore) << "a refused voucher used up a number";
    EXPECT_EQ(Create(kind, "2026-04-01"), std::to_string(std::stoll(numberBefore) + 1));

    // Into the locked period, out of it, and within the open period.
    EXPECT_EQ(Modify(kind, outside[k], "2026-03-31"), xml::MessageFailure(kind.ModifyRoot, "Period locked through 2026-03-31"));
    EXPECT_EQ(Modify(kind, inside[k], "2026-04-02"), xml::MessageFailure(kind.ModifyRoot, "Period locked through 2026-03-31"));
    EXPECT_EQ(StoredDate(kind, outside[k]), "2026-04-10");
    EXPECT_EQ(StoredDate(kind, inside[k]), "2026-03-15");
    EXPECT_EQ(Modify(kind, outside[k], "2026-04-05"), xml::kSuccessFixed);
    EXPECT_EQ(StoredDate(kind, outside[k]), "2026-04-05");
  }

  // Unlocked (an empty value), everything is open again.
  EXPECT_EQ(Lock(""), kLockedReply);
  EXPECT_EQ(LockedThrough(), "<GetPeriodLockReply><isSuccess>1</isSuccess><lockedthrough></lockedthrough></GetPeriodLockReply>");
  for (std::size_t k = 0; k < std::size(kKinds); ++k) {
    EXPECT_EQ(Modify(kKinds[k], inside[k], "2026-04-02"), xml::kSuccessFixed) << kKinds[k].Modify;
    Create(kKinds[k], "2026-03-01");
  }
}

TEST_F(PeriodLockTest, OpeningBalancesAreFrozenAndReadsUnaffected) {
  const std::vector<std::pair<std::string, std::string>> reads = {
      {"/GetOpeningBalances", ""},
      {"/GetChartOfAccounts", ""},
      {"/SearchVouchers", "<vtype>dv</vtype><datefrom>2026-01-01</datefrom><dateto>2026-12-31</dateto>"},
      {"/FetchVoucher", "<vtype>jv</vtype><voucherno>1</voucherno>"},
      {"/ReportTrialBalanceWithBalance", "<datefrom>2026-01-01</datefrom><dateto>2026-12-31</dateto>"},
      {"/ReportVoucherBook", "<datefrom>2026-01-01</datefrom><dateto>2026-12-31</dateto>"},
  };
  std::vector<std::string> before;
  for (const auto& [path, content] : reads) before.push_back(books_.Call(path, content));
  const std::string update = "<Accounts><Account><acccode>1-1</acccode><opendb>99</opendb><opencr>0</opencr></Account></Accounts>";

  EXPECT_EQ(Lock("2026-01-31"), kLockedReply);
  EXPECT_EQ(books_.Call("/UpdateOpeningBalances", update), "");
  EXPECT_EQ(books_.Call("/UpdateOpeningBalances", ""), "");
  EXPECT_EQ(QueryRows(books_.Db(), "select opendb from accmain where acccode = '1-1'"), (TRows{{"2500.00"}}));
  for (std::size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(books_.Call(reads[i].first, reads[i].second), before[i]) << reads[i].first;

  EXPECT_EQ(Lock(""), kLockedReply);
  EXPECT_EQ(books_.Call("/UpdateOpeningBalances", update),
            "<UpdateOpeningBalancesReply><isSuccess>1</isSuccess></UpdateOpeningBalancesReply>");
  EXPECT_EQ(QueryRows(books_.Db(), "select opendb from accmain where acccode = '1-1'"), (TRows{{"99.00"}}));
}

TEST_F(PeriodLockTest, OnlyCalendarDatesLock) {
  EXPECT_EQ(Lock("2028-02-29"), kLockedReply);
  for (const char* text : {"2027-02-29", "2026-13-01", "2026-04-31", "0000-01-01", "31.03.2026", "2026-3-31",
                           " 2026-03-31", "2026-03-31T00:00", "today", "2026/03/31"}) {
    const std::string reply = Lock(text);
    EXPECT_EQ(reply.rfind("<SetPeriodLockReply><isSuccess>0</isSuccess><error>", 0), 0u) << text << ": " << reply;
  }
  EXPECT_EQ(LockedThrough(),
            "<GetPeriodLockReply><isSuccess>1</isSuccess><lockedthrough>2028-02-29</lockedthrough></GetPeriodLockReply>");
  // No value at all, like an empty one, lifts the lock.
  EXPECT_EQ(books_.Call("/SetPeriodLock", "<lockedthrough/>"), kLockedReply);
  EXPECT_EQ(Lock("2026-01-01"), kLockedReply);
  EXPECT_EQ(books_.Call("/SetPeriodLock"), kLockedReply);
  EXPECT_EQ(LockedThrough(), "<GetPeriodLockReply><isSuccess>1</isSuccess><lockedthrough></lockedthrough></GetPeriodLockReply>");
}


// A date the database cannot convert fails at the insert (creation: after the number is drawn,
// which then stays used up) or the update (modification), with the database's own message, and
// exactly so with a lock in force, even for a voucher inside the locked period.
TEST_F(PeriodLockTest, ADateTheDatabaseCannotConvertFailsAsWithoutALock) {
  std::string engineMessage;
  try {
    QueryRows(books_.Db(), "select cast(? as date) from rdb$database", {"2022-02-30"});  // the date as a parameter
  } catch (const std::exception& e) {
    engineMessage = e.what();
  }
  ASSERT_FALSE(engineMessage.empty());
  std::vector<std::string> inside;
  for (const TKind& kind : kKinds) inside.push_back(Create(kind, "2026-03-15"));

  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "not locked");
    if (locked) {
      ASSERT_EQ(Lock("2026-03-31"), kLockedReply);
    }
    for (std::size_t k = 0; k < std::size(kKinds); ++k) {
      const TKind& kind = kKinds[k];
      SCOPED_TRACE(kind.Create);
      const std::string numberBefore = Generator(kind);
      EXPECT_EQ(books_.Call(kind.Create, Element("date", "2022-02-30") + kind.Line),
                xml::MessageFailure(kind.CreateRoot, engineMessage));
      EXPECT_EQ(Generator(kind), std::to_string(std::stoll(numberBefore) + 1)) << "the failed creation drew its number";
      EXPECT_TRUE(QueryRows(books_.Db(), std::string("select 1 from ") + kind.Master + " where voucherno > ?", {numberBefore}).empty());
      EXPECT_EQ(Modify(kind, inside[k], "2022-02-30"), xml::MessageFailure(kind.ModifyRoot, engineMessage));
      EXPECT_EQ(StoredDate(kind, inside[k]), "2026-03-15");
    }
  }
}

// Sixteen writers create vouchers dated across June while the lock moves through it day by day.
// Right after each lock's reply the vouchers dated on or before its day are listed; at the end
// that list must be complete: nothing dated so committed after the reply. Every writer's reply is
// a success or the lock's refusal, never a conflict of the two.
TEST_F(PeriodLockTest, NoVoucherOnOrBeforeTheLockCommitsAfterItsReply) {
  constexpr int kWriters = 16, kMoves = 20;
  auto day = [](int d) { return std::string("2026-06-") + (d < 10 ? "0" : "") + std::to_string(d); };
  auto onOrBefore = [&](const std::string& through) {
    std::set<std::string> vouchers;
    for (const TKind& kind : kKinds) {
      for (const auto& row : QueryRows(books_.Db(), std::string("select voucherno from ") + kind.Master +
                                                        " where voucherdate <= ?", {through})) {
        vouchers.insert(std::string(kind.Master) + "-" + row[0]);
      }
    }
    return vouchers;
  };

  std::atomic<bool> stop{false};
  std::atomic<int> created{0}, refused{0};
  std::vector<std::string> unexpected;
  std::mutex unexpectedLock;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937 random(static_cast<unsigned>(w));
      for (int i = 0; !stop; ++i) {
        const TKind& kind = kKinds[static_cast<std::size_t>(i + w) % std::size(kKinds)];
        const std::string reply =
            books_.Server().Post(kind.Create, InSession(books_.AdminSession(), Element("date", day(1 + static_cast<int>(random() % 30))) + kind.Line)).Body;
        if (reply == xml::kSuccessFixed) {
          ++created;
        } else if (reply.find("Period locked through") != std::string::npos) {
          ++refused;
        } else {
          std::lock_guard<std::mutex> hold(unexpectedLock);
          unexpected.push_back(reply);
        }
      }
    });
  }
  std::map<std::string, std::set<std::string>> atReply;
  for (int move = 1; move <= kMoves; ++move) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ASSERT_EQ(Lock(day(move)), kLockedReply);
    atReply[day(move)] = onOrBefore(day(move));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  for (auto& writer : writers) writer.join();

  EXPECT_EQ(unexpected, std::vector<std::string>{});
  EXPECT_GT(created.load(), kWriters);
  EXPECT_GT(refused.load(), 0);
  for (const auto& [through, listed] : atReply) EXPECT_EQ(onOrBefore(through), listed) << "through " << through;
}

}  // namespace
}  // namespace qv::test
