// The account totals against the lines: after every kind of change — vouchers created back-dated
// and on bucket edges, dates changed, lines dropped by a modification, lines and masters written
// with plain SQL, a restore of a database file made before the totals existed, vouchers created
// side by side — each balance report answers byte for byte the packet of its reference query
// over the lines, for periods on and inside month, year and leap-day edges.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "processor/db/Attachment.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/ledger/AccountTotals.h"
#include "processor/ops/DataPacket.h"
#include "processor/setup/SchemaCatalog.h"
#include "processor/setup/SchemaUpgrade.h"
#include "processor/xml/ReplyDocument.h"
#include "tests/support/BalanceReferences.h"
#include "tests/support/DatabaseFixture.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

struct TPeriod {
  const char* From;
  const char* To;
};

// Whole and partial months and years, year and leap-day edges, one day, an empty and a reversed
// period, several years with whole and partial months and days at either end, the widest dates
// and another date form.
constexpr TPeriod kPeriods[] = {
    {"2024-01-01", "2024-12-31"}, {"2024-02-01", "2024-02-29"}, {"2024-02-29", "2024-02-29"},
    {"2023-12-31", "2024-01-01"}, {"2024-01-15", "2024-03-10"}, {"2024-03-01", "2024-03-31"},
    {"2024-02-10", "2024-02-20"}, {"2024-03-05", "2024-03-04"}, {"0001-01-01", "9999-12-31"},
    {"9999-12-02", "9999-12-31"}, {"2023-12-01", "2024-02-28"}, {"1.3.2024", "31.12.2024"},
    {"2026-01-01", "2026-12-31"}, {"2019-01-01", "2020-12-31"}, {"2020-01-01", "2024-12-31"},
    {"2020-06-15", "2024-03-01"}, {"2019-12-31", "2025-01-01"}, {"2020-02-01", "2024-11-30"},
    {"2020-07-01", "2024-02-29"}, {"2021-01-01", "2023-12-31"}, {"9998-03-01", "9999-12-31"},
};

std::string PeriodXml(const TPeriod& p) {
  return std::string("<r><from>") + p.From + "</from><to>" + p.To + "</to></r>";
}

// The packet of a query run directly, as a report would write it.
std::string ReferencePacket(const fs::path& file, const std::string& sql, const std::vector<db::TParam>& params) {
  auto att = db::TAttachment::Open(file.string());
  db::TTransaction tr(att, true);
  db::TStatement st(tr, sql);
  st.Open(params);
  return ops::WriteDataPacket(st);
}

// Every balance report against its reference, over every period.
void ExpectReportsMatchTheLines(TProcessorClient& client, const fs::path& file) {
  EXPECT_EQ(client.Call("/ReportAccountReceiveable", "<r/>"), ReferencePacket(file, kReceivableReference, {}));
  EXPECT_EQ(client.Call("/ReportAccountPayable", "<r/>"), ReferencePacket(file, kPayableReference, {}));
  for (const TPeriod& p : kPeriods) {
    SCOPED_TRACE(std::string(p.From) + " .. " + p.To);
    const std::string request = PeriodXml(p);
    const std::string withBalance = ReferencePacket(file, kWithBalanceReference, {p.From, p.To});
    EXPECT_EQ(client.Call("/ReportBalanceSheet", request), withBalance);
    EXPECT_EQ(client.Call("/ReportTrialBalanceWithBalance", request), withBalance);
    EXPECT_EQ(client.Call("/ReportTrialBalanceWithoutBalance", request),
              ReferencePacket(file, kWithoutBalanceReference, {p.From, p.To}));
  }
}

// --- Writing vouchers ---

struct TLine {
  const char* Code;
  const char* Debit;
  const char* Credit;
};

std::string Lines(const std::vector<TLine>& lines, bool journal) {
  std::string xml = "<details>";
  for (const TLine& l : lines) {
    xml += std::string("<detail><acccode>") + l.Code + "</acccode><description>x</description>";
    if (journal) {
      xml += std::string("<amountdb>") + l.Debit + "</amountdb><amountcr>" + l.Credit + "</amountcr>";
    } else {
      xml += std::string("<amount>") + (*l.Debit ? l.Debit : l.Credit) + "</amount>";
    }
    xml += "</detail>";
  }
  return xml + "</details>";
}

void Create(TProcessorClient& client, const std::string& kind, const std::string& date, const std::vector<TLine>& lines) {
  const std::string path = kind == "dv" ? "/CreateDebitVoucher" : kind == "cv" ? "/CreateCreditVoucher" : "/CreateJournalVoucher";
  ASSERT_EQ(client.Call(path, "<r><date>" + date + "</date>" + Lines(lines, kind == "jv") + "</r>"), xml::kSuccessFixed)
      << kind << " " << date;
}

void Modify(TProcessorClient& client, const std::string& kind, const std::string& number, const std::string& date,
            const std::vector<TLine>& lines) {
  const std::string path = kind == "dv" ? "/ModifyDebitVoucher" : kind == "cv" ? "/ModifyCreditVoucher" : "/ModifyJournalVoucher";
  ASSERT_EQ(client.Call(path, "<r><date>" + date + "</date><voucherno>" + number + "</voucherno>" +
                                  Lines(lines, kind == "jv") + "</r>"),
            xml::kSuccessFixed);
}

std::string LastNumber(const fs::path& file, const std::string& kind) {
  return QueryRows(file, "select max(voucherno) from " + kind + "master").at(0).at(0);
}

// Vouchers on the edges of days, months, years and the leap day, some written after later ones.
void CreateEdgeVouchers(TProcessorClient& client) {
  Create(client, "dv", "2024-03-01", {{"1-2", "10.10", ""}, {"5-1", "1.01", ""}});
  Create(client, "cv", "2024-02-29", {{"4-1", "", "20.20"}, {"2-1-1", "", "2.02"}});
  Create(client, "jv", "2024-01-01", {{"1-2", "30.30", "0"}, {"2-1-1", "0", "30.30"}});
  Create(client, "dv", "2023-12-31", {{"1-2", "40.40", ""}});
  Create(client, "jv", "2024-12-31", {{"5-1", "50.50", "0"}, {"4-1", "0", "50.50"}, {"5-1", "0.01", "0"}});
  Create(client, "cv", "2024-01-31", {{"1-2", "", "60.60"}});
  Create(client, "dv", "2020-06-15", {{"1-2", "70.70", ""}, {"1-2", "70.70", ""}});  // back-dated, twice the same line
  Create(client, "dv", "2024-02-01", {{"5-1", "80.80", ""}});
  Create(client, "dv", "9999-12-31", {{"5-1", "90.90", ""}});
}

class AccountTotalsTest : public ::testing::Test {
 protected:
  fs::path File() const { return folder_.DatabaseFile(); }
  TProgramFolder folder_{true};
  TProcessorClient client_{folder_.DatabaseFile()};
};

TEST_F(AccountTotalsTest, ReportsMatchTheLinesThroughEveryKindOfChange) {
  {
    SCOPED_TRACE("the demo books");
    ExpectReportsMatchTheLines(client_, File());
  }
  CreateEdgeVouchers(client_);
  {
    SCOPED_TRACE("vouchers on bucket edges");
    ExpectReportsMatchTheLines(client_, File());
  }
  // Modifications: a date moved over a month edge, a line dropped, amounts and accounts changed.
  const std::string dv = LastNumber(File(), "dv");  // 9999-12-31
  Modify(client_, "dv", dv, "2024-02-29", {{"5-1", "91.00", ""}, {"1-2", "1.00", ""}});
  Modify(client_, "dv", dv, "2024-03-01", {{"1-2", "2.00", ""}});
  const std::string jv = LastNumber(File(), "jv");  // 2024-12-31, three lines
  Modify(client_, "jv", jv, "2024-12-31", {{"5-1", "50.50", "0"}});
  {
    SCOPED_TRACE("modifications");
    ExpectReportsMatchTheLines(client_, File());
  }
  // Plain SQL, as isql or another program writes: lines added, changed, moved and deleted, a
  // voucher's date changed and removed, a master with lines but no date, a master deleted.
  ExecuteSql(File(), "insert into jvdetail (voucherno, acccode, description, debit, credit) values (" + jv +
                         ", '4-1', 'by hand', 0, 50.50)");
  ExecuteSql(File(), "update dvdetail set debit = debit + 0.05 where acccode = '1-2'");
  ExecuteSql(File(), "update cvdetail set acccode = '5-1' where acccode = '2-1-1'");
  ExecuteSql(File(), "update cvmaster set voucherdate = '2024-02-28' where voucherdate = '2024-02-29'");
  ExecuteSql(File(), "update dvmaster set voucherdate = null where voucherdate = '2020-06-15'");
  ExecuteSql(File(), "insert into jvmaster (voucherno, voucherdate, description) values (9001, null, 'undated')");
  ExecuteSql(File(), "insert into jvdetail (voucherno, acccode, description, debit, credit) values (9001, '1-2', 'u', 3.33, 0)");
  ExecuteSql(File(), "insert into dvmaster (voucherno, voucherdate, description) values (9002, '2024-05-05', 'gone')");
  ExecuteSql(File(), "insert into dvdetail (voucherno, acccode, description, debit) values (9002, '5-1', 'g', 4.44)");
  ExecuteSql(File(), "delete from dvdetail where voucherno = 9002");
  ExecuteSql(File(), "delete from dvmaster where voucherno = 9002");
  ExecuteSql(File(), "update jvdetail set voucherno = " + jv + " where voucherno = 9001");
  {
    SCOPED_TRACE("plain SQL");
    ExpectReportsMatchTheLines(client_, File());
  }
  // Folded or not, the figures are the same: after a fold the reports read buckets only.
  {
    auto att = db::TAttachment::Open(File().string());
    ledger::FoldTotals(att);
    EXPECT_EQ(QueryRows(File(), "select count(*) from acctotalspending"), (TRows{{"0"}}));
  }
  ExpectReportsMatchTheLines(client_, File());
}

// A database file as a version without the totals left it: the totals' objects and their step gone.
void RemoveTotals(const fs::path& file) {
  for (const char* sql : {"drop trigger dvmaster_acctotals", "drop trigger dvdetail_acctotals",
                          "drop trigger cvmaster_acctotals", "drop trigger cvdetail_acctotals",
                          "drop trigger jvmaster_acctotals", "drop trigger jvdetail_acctotals",
                          "drop procedure acctotals_account", "drop table acctotals", "drop table acctotalspending",
                          "delete from schemasteps where step in ('acctotals', 'acctotalsyears')"}) {
    ExecuteSql(file, sql);
  }
}

TEST_F(AccountTotalsTest, RestoredOlderBackupGetsItsTotalsBuilt) {
  CreateEdgeVouchers(client_);
  // The older file: a backup of the same books, its totals taken out.
  ASSERT_EQ(client_.Call("/RequestBackup", "<r/>"), "<RequestBackupReply><isSuccess>1</isSuccess></RequestBackupReply>");
  const fs::path backups = File().parent_path() / "backups";
  const fs::path older = fs::directory_iterator(backups)->path();
  RemoveTotals(older);
  {
    auto att = db::TAttachment::Open(older.string());
    db::TTransaction tr(att, true);
    ASSERT_FALSE(setup::TableExists(tr, "acctotals"));
  }
  // Changes after the backup, which the restore takes back.
  Create(client_, "dv", "2024-02-29", {{"1-2", "999.99", ""}});
  ASSERT_EQ(client_.Call("/RequestRestore", "<r><restore>" + older.filename().string() + "</restore></r>"),
            "<RequestRestoreReply><isSuccess>1</isSuccess></RequestRestoreReply>");
  EXPECT_NE(QueryRows(File(), "select count(*) from acctotals").at(0).at(0), "0");
  ExpectReportsMatchTheLines(client_, File());
  // And the triggers work on it from then on.
  Create(client_, "jv", "2024-02-29", {{"1-2", "5.00", "0"}, {"4-1", "0", "5.00"}});
  ExpectReportsMatchTheLines(client_, File());
}

// Totals made before the year buckets existed get them at the next start, summed from the months.
TEST_F(AccountTotalsTest, TotalsWithoutYearBucketsGetThemAtStart) {
  CreateEdgeVouchers(client_);
  ExecuteSql(File(), "delete from acctotals where grain = 'Y'");
  ExecuteSql(File(), "delete from schemasteps where step = 'acctotalsyears'");
  {
    auto att = db::TAttachment::Open(File().string());
    setup::UpgradeSchema(att);
  }
  EXPECT_EQ(QueryRows(File(), "select count(*) from acctotals where grain = 'Y'").at(0).at(0),
            QueryRows(File(), "select count(distinct acccode || extract(year from bucket)) from acctotals where grain = 'M'")
                .at(0).at(0));
  {
    auto att = db::TAttachment::Open(File().string());
    db::TTransaction tr(att, true);
    EXPECT_FALSE(db::QueryValue(tr, ledger::StaleTotalsSql(tr)));
  }
  ExpectReportsMatchTheLines(client_, File());
}

// Vouchers created side by side on the same accounts and days never fail because of the totals,
// and the totals end up right.
TEST_F(AccountTotalsTest, VouchersCreatedSideBySideAllSucceed) {
  constexpr int kThreads = 6, kVouchers = 12;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int v = 0; v < kVouchers; ++v) {
        const std::string xml = "<r><date>2024-02-29</date>" +
                                Lines({{"1-2", "1.25", ""}, {"5-1", "2.50", ""}}, false) + "</r>";
        if (client_.Call(t % 2 ? "/CreateDebitVoucher" : "/CreateCreditVoucher", xml) != xml::kSuccessFixed) ++failures;
        if (v % 4 == 0) client_.Call("/ReportBalanceSheet", PeriodXml({"2024-02-01", "2024-02-29"}));  // folds meanwhile
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  ExpectReportsMatchTheLines(client_, File());
}

}  // namespace
}  // namespace qv::test
