// Two QuorvaneService programs on one database held by a private Firebird server: one of them
// killed with SIGKILL while clients create vouchers through both, the other serving on, and every
// acknowledged voucher in the books afterwards with the books check clean; a session made through
// HAProxy on one instance used on the other, each instance seeing the client's own address in the
// PROXY protocol header HAProxy sends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "processor/db/Attachment.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"
#include "service/SharedSessions.h"
#include "tests/support/AuditTrailReader.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/ServiceCluster.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/SessionRequest.h"

using namespace qv;
using namespace qv::test;

namespace {

namespace fs = std::filesystem;

std::string LoginRequest() {
  return std::string("<r><user>") + kAdminUser + "</user><password>" + kAdminPassword + "</password></r>";
}

std::string SessionOf(const THttpResult& login) {
  if (!Succeeded(login)) return "";
  xml::TRequestDocument doc(login.Body);
  return xml::ReadRequired(doc.Root(), "sessionid");
}

// A two-line debit voucher whose description names it.
std::string VoucherRequest(const std::string& session, const std::string& name) {
  return InSession(session, "<date>2026-08-14</date><description>" + name +
                                "</description><details>"
                                "<detail><acccode>1-1</acccode><description>a</description><amount>10.50</amount></detail>"
                                "<detail><acccode>5-1</acccode><description>b</description><amount>4.25</amount></detail>"
                                "</details>");
}

// Two service programs, each with a program folder of its own, on the database QuorvaneSetup made
// in the first folder, held by a private server.
class Cluster : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs a server of its own; the server-mode run of the suite adds nothing here.
    if (ServerModeTests()) GTEST_SKIP() << "runs its own database server";
    for (int i = 0; i < 2; ++i) {
      folders_.push_back(std::make_unique<TTempFolder>("qvcluster"));
      PrepareProgramFolder(folders_[i]->Path(), kAdminUser, kAdminPassword, true);
    }
    books_ = folders_[0]->Path() / "database" / "QUORVANE";
    fs::remove(folders_[1]->Path() / "database" / "QUORVANE");  // the second uses the first's only
  }

  void StartInstances(const std::string& trustedProxies) {
    for (auto& folder : folders_) {
      AttachToDatabaseServer(folder->Path(), database_, books_, trustedProxies);
      instances_.push_back(std::make_unique<TServiceProcess>(folder->Path()));
    }
    // One after the other: the first brings the schema up to date.
    for (auto& instance : instances_) instance->Start();
  }

  db::TAttachment Books() { return db::TAttachment::Open(database_.Address(books_)); }

  std::vector<std::string> Column(const std::string& sql) {
    db::TAttachment att = Books();
    db::TTransaction tr(att, true);
    db::TStatement rows(tr, sql);
    rows.Open();
    std::vector<std::string> values;
    while (rows.Fetch()) values.push_back(rows.Text(0));
    return values;
  }

  TFirebirdServer database_;
  std::vector<std::unique_ptr<TTempFolder>> folders_;
  fs::path books_;
  std::vector<std::unique_ptr<TServiceProcess>> instances_;
};

// Clients that create vouchers through both instances, each request's result counted per
// instance, the names of the acknowledged ones kept.
class TVoucherClients {
 public:
  TVoucherClients(std::vector<std::unique_ptr<TServiceProcess>>& instances, std::string session)
      : instances_(instances), session_(std::move(session)) {}
  ~TVoucherClients() { Stop(); }

  void Start(int clients) {
    for (int c = 0; c < clients; ++c) threads_.emplace_back([this, c] { Run(c); });
  }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // Sends to the second instance only from now on (the first is gone).
  void LeaveTheFirst() { firstGone_ = true; }

  long Acknowledged(int instance) const { return acknowledged_[instance]; }
  long Failed(int instance) const { return failed_[instance]; }
  std::set<std::string> Names() {
    std::lock_guard<std::mutex> hold(lock_);
    return names_;
  }
  long Sent() const { return sent_; }

 private:
  void Run(int client) {
    for (long n = 0; !stop_; ++n) {
      const int target = firstGone_ ? 1 : static_cast<int>((client + n) % 2);
      const std::string name = "c" + std::to_string(client) + "n" + std::to_string(n);
      ++sent_;
      const THttpResult r = instances_[target]->Post("/CreateDebitVoucher", VoucherRequest(session_, name));
      if (r.Status == 200 && r.Body == xml::kSuccessFixed) {
        ++acknowledged_[target];
        std::lock_guard<std::mutex> hold(lock_);
        names_.insert(name);
      } else {
        ++failed_[target];
      }
    }
  }

  std::vector<std::unique_ptr<TServiceProcess>>& instances_;
  const std::string session_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false}, firstGone_{false};
  std::atomic<long> acknowledged_[2]{}, failed_[2]{}, sent_{0};
  std::mutex lock_;
  std::set<std::string> names_;
};

bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

TEST_F(Cluster, OneInstanceKilledUnderLoadTheOtherServesOnAndNoAcknowledgedVoucherIsLost) {
  constexpr int kClients = 6;
  StartInstances("");
  const std::string session = SessionOf(instances_[0]->Post("/Login", LoginRequest()));
  ASSERT_FALSE(session.empty());

  TVoucherClients clients(instances_, session);
  clients.Start(kClients);
  ASSERT_TRUE(WaitFor([&] { return clients.Acknowledged(0) >= 20 && clients.Acknowledged(1) >= 20; },
                      std::chrono::seconds(120)));
  instances_[0]->Kill();
  clients.LeaveTheFirst();
  const long secondBefore = clients.Acknowledged(1);
  EXPECT_TRUE(WaitFor([&] { return clients.Acknowledged(1) >= secondBefore + 40; }, std::chrono::seconds(120)))
      << "the second instance stopped serving when the first was killed";
  clients.Stop();

  EXPECT_EQ(clients.Failed(1), 0) << "the second instance failed requests";
  const std::set<std::string> acknowledged = clients.Names();
  const std::vector<std::string> stored = Column("select description from dvmaster where description starting with 'c'");
  std::map<std::string, int> copies;
  for (const std::string& name : stored) ++copies[name];
  for (const std::string& name : acknowledged) {
    EXPECT_EQ(copies[name], 1) << "acknowledged voucher " << name;
  }
  // Besides the acknowledged ones, at most the requests the killed instance held may have been
  // committed without their answer reaching the client.
  EXPECT_LE(stored.size(), acknowledged.size() + kClients);
  for (const std::string& lines : Column("select count(*) from dvmaster m where m.description starting with 'c' and "
                                         "(select count(*) from dvdetail d where d.voucherno = m.voucherno) <> 2")) {
    EXPECT_EQ(lines, "0") << "vouchers without both their lines";
  }

  // The second instance chains what the killed one left unchained; the books check is clean.
  const TBooksCheck check = ParseBooksCheck(instances_[1]->Post("/CheckBooks", InSession(session, "")).Body);
  EXPECT_EQ(check.Ok, "1");
  EXPECT_TRUE(check.Findings.empty()) << ::testing::PrintToString(check.Findings);
}

TEST_F(Cluster, ASessionMadeThroughHaproxyOnOneInstanceWorksOnTheOtherFromTheClientsOwnAddress) {
  if (!LoadBalancerInstalled()) GTEST_SKIP() << "HAProxy is not installed (scripts/deps installs the package haproxy)";
  StartInstances(kBalancerAddress);
  // Front 0 reaches the first instance, front 1 the second, front 2 both in turn.
  const int first = instances_[0]->AppPort(), second = instances_[1]->AppPort();
  TLoadBalancer balancer({{first}, {second}, {first, second}});
  constexpr const char* kClient = "127.0.0.5";

  const std::string session = SessionOf(HttpsPost(balancer.Port(0), "/Login", LoginRequest(), kClient));
  ASSERT_FALSE(session.empty());
  // The login's address is the client's, not the balancer's.
  EXPECT_EQ(Column("select peeraddress from qvsessions"), std::vector<std::string>{kClient});

  const std::string chart = InSession(session, "");
  EXPECT_TRUE(Succeeded(HttpsPost(balancer.Port(1), "/GetChartOfAccounts", chart, kClient)));
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(Succeeded(HttpsPost(balancer.Port(2), "/GetChartOfAccounts", chart, kClient))) << "request " << i;
  }
  // From another address the session is refused on both, through the balancer as well.
  EXPECT_FALSE(Succeeded(HttpsPost(balancer.Port(1), "/GetChartOfAccounts", chart, "127.0.0.6")));
  EXPECT_FALSE(Succeeded(HttpsPost(balancer.Port(0), "/GetChartOfAccounts", chart, "127.0.0.6")));

  // A change made through the second instance is in the audit trail under the client's address.
  ASSERT_EQ(HttpsPost(balancer.Port(1), "/CreateDebitVoucher", VoucherRequest(session, "proxied"), kClient).Body,
            xml::kSuccessFixed);
  const TTrailPage trail = ParseAuditTrail(HttpsPost(balancer.Port(1), "/GetAuditTrail", chart, kClient).Body);
  ASSERT_FALSE(trail.Entries.empty());
  for (const TTrailEntry& entry : trail.Entries) EXPECT_EQ(entry.Address, kClient) << entry.Operation;
}
