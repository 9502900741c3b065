// Two service programs (child processes) on one database on a private Firebird server, both
// creating vouchers and reading balances at once over real TLS: their audit sealers and totals
// folds then work side by side on the same tables. Afterwards every acknowledged voucher has its
// own number with none skipped, the chain holds exactly one entry for each and no break, the
// totals equal the lines (the books check is clean) and neither instance wrote a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/InstallSettings.h"
#include "processor/db/Attachment.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "tests/support/AuditTrailReader.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/SessionRequest.h"
#include "tests/support/StartTogether.h"
#include "tests/support/TempFolder.h"

using namespace qv;
using namespace qv::test;

namespace {

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "admin-Secret1";
constexpr int kThreadsPerInstance = 4;
constexpr int kVouchersPerThread = 12;

std::string VoucherRequest(const std::string& session, int client, int n) {
  return WithSession("<CreateDebitVoucher><date>2026-0" + std::to_string(1 + n % 9) + "-1" +
                         std::to_string(client % 10) + "</date><description>Shared " + std::to_string(client) + "/" +
                         std::to_string(n) + "</description><details>"
                         "<detail><acccode>1-1</acccode><description>a</description><amount>10.25</amount></detail>"
                         "<detail><acccode>5-1</acccode><description>b</description><amount>" +
                         std::to_string(n + 1) + ".50</amount></detail></details></CreateDebitVoucher>",
                     session);
}

class SharedDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ServerModeTests()) GTEST_SKIP() << "runs its own database server";
    for (TTempFolder* home : {&firstHome_, &secondHome_}) {
      PrepareProgramFolder(home->Path(), kUser, kPassword, true);
      TInstallSettings settings = LoadInstallSettings(home->Path());
      settings.Database = database_.ConnectionString(DatabaseFile());
      settings.DatabaseUser = "SYSDBA";
      settings.DatabasePassword = database_.Password();
      settings.AuditKeyFile = (firstHome_.Path() / "audit.key").string();  // one audit key for both
      SaveInstallSettings(home->Path(), settings);
    }
    first_.Start();
    second_.Start();
  }

  std::filesystem::path DatabaseFile() const { return firstHome_.Path() / "database" / "QUORVANE"; }

  std::vector<long> DebitVoucherNumbers() {
    db::TAttachment att = db::TAttachment::Open(database_.Address(DatabaseFile()));
    db::TTransaction tr(att, true);
    db::TStatement list(tr, "select voucherno from dvmaster order by voucherno");
    list.Open();
    std::vector<long> numbers;
    while (list.Fetch()) numbers.push_back(static_cast<long>(list.Integer(0)));
    return numbers;
  }

  TFirebirdServer database_;
  TTempFolder firstHome_{"qvshared"};
  TTempFolder secondHome_{"qvshared"};
  TServiceProcess first_{firstHome_.Path()};
  TServiceProcess second_{secondHome_.Path()};
};

}  // namespace

TEST_F(SharedDatabase, VouchersThroughTwoInstancesAtOnceKeepNumbersChainAndTotalsWhole) {
  const auto login = [&](TServiceProcess& service) {
    const THttpResult r = service.Post("/Login", std::string("<r><user>") + kUser + "</user><password>" + kPassword +
                                                     "</password></r>");
    const std::size_t at = r.Body.find("<sessionid>");
    if (at == std::string::npos) return std::string();
    return r.Body.substr(at + 11, r.Body.find("</sessionid>") - at - 11);
  };
  const std::string session = login(first_);
  ASSERT_FALSE(session.empty());
  const std::vector<long> before = DebitVoucherNumbers();

  std::atomic<int> acknowledged = 0, refused = 0, reportsFailed = 0;
  std::mutex lock;
  std::string firstRefusal;
  RunTogether(2 * kThreadsPerInstance, [&](int client) {
    TServiceProcess& service = client % 2 == 0 ? first_ : second_;
    for (int n = 0; n < kVouchersPerThread; ++n) {
      const THttpResult r = service.Post("/CreateDebitVoucher", VoucherRequest(session, client, n));
      (Succeeded(r) ? acknowledged : refused) += 1;
      if (!Succeeded(r)) {
        std::lock_guard<std::mutex> hold(lock);
        if (firstRefusal.empty()) firstRefusal = std::to_string(r.Status) + " " + r.Body;
      }
      // Balances now and then: each report folds the pending totals first, on either instance.
      if (n % 3 == 2) {
        const THttpResult report =
            service.Post("/ReportBalanceSheet", InSession(session, "<from>2026-01-01</from><to>2026-12-31</to>"));
        if (report.Status != 200 || report.Body.empty()) {
          ++reportsFailed;
          std::lock_guard<std::mutex> hold(lock);
          if (firstRefusal.empty()) firstRefusal = "report: " + std::to_string(report.Status) + " " + report.Body;
        }
      }
    }
  });
  ASSERT_EQ(refused.load(), 0) << firstRefusal << "\n" << first_.Log() << "\n" << second_.Log();
  EXPECT_EQ(reportsFailed.load(), 0) << firstRefusal << "\n" << first_.Log() << "\n" << second_.Log();
  ASSERT_EQ(acknowledged.load(), 2 * kThreadsPerInstance * kVouchersPerThread);

  // Every acknowledged voucher stored under a number of its own, one after the other.
  std::vector<long> created = DebitVoucherNumbers();
  for (long number : before) created.erase(std::find(created.begin(), created.end(), number));
  ASSERT_EQ(created.size(), static_cast<std::size_t>(acknowledged.load()));
  EXPECT_EQ(created.back() - created.front() + 1, static_cast<long>(created.size())) << "a number was skipped";

  // The trail, read through the second instance (a reader chains what is still pending first):
  // one creation entry per voucher, and the whole chain without a gap.
  const TTrailPage trail = ParseAuditTrail(second_.Post("/GetAuditTrail", InSession(session, "")).Body);
  std::vector<std::string> keys, expected;
  for (std::size_t i = 0; i < trail.Entries.size(); ++i) {
    EXPECT_EQ(trail.Entries[i].Seq, std::to_string(i + 1));
    if (trail.Entries[i].Operation == "/CreateDebitVoucher") keys.push_back(trail.Entries[i].EntityKey);
  }
  for (long number : created) expected.push_back("DV-" + std::to_string(number));
  std::sort(keys.begin(), keys.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys, expected);

  // Chain hashes, head and totals against the lines, as each instance checks them.
  for (TServiceProcess* service : {&first_, &second_}) {
    const TBooksCheck check = ParseBooksCheck(service->Post("/CheckBooks", InSession(session, "")).Body);
    EXPECT_EQ(check.Ok, "1");
    EXPECT_EQ(check.Findings, std::vector<TBookFinding>{});
  }
  for (TServiceProcess* service : {&first_, &second_}) {
    EXPECT_EQ(service->Stop(), 0);
    const std::string log = service->Log();
    EXPECT_EQ(log.find("not chained"), std::string::npos) << log;
    EXPECT_EQ(log.find("conflict"), std::string::npos) << log;
  }
}
