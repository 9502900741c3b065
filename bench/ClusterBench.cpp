// The service with its database on a Firebird server, alone and two instances behind HAProxy:
// ten-line debit vouchers and "/GetChartOfAccounts" at 16 clients, each request over a new TLS
// connection, through
//   - one instance in embedded mode (its own database file),
//   - one instance in server mode (the database on a private Firebird server),
//   - that instance behind HAProxy (TCP mode, PROXY protocol version 2), and
//   - two instances on the same database behind HAProxy, balanced round robin.
// Every one of them is a QuorvaneService program of its own, so besides the rates it prints the
// CPU time the instances, the database server and HAProxy spent per request (from /proc/<pid>/stat):
// on a machine with few cores the rates cannot show what a second instance adds (clients, both
// instances and the database server share the same cores), the CPU per request can, and it is what
// a capacity plan is made from. The loads alternate in short rounds and each rate is its median
// round; the CPU figures are over all rounds of a load.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchClients.h"
#include "bench/ServiceChild.h"
#include "bench/VoucherRequest.h"
#include "processor/db/Attachment.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/ServiceCluster.h"
#include "tests/support/ServiceProcess.h"

using namespace qv;
using namespace qv::test;

namespace {

namespace fs = std::filesystem;

constexpr int kClients = 16;
constexpr int kRounds = 5;
constexpr double kRoundSeconds = 2;

// A program folder made by QuorvaneSetup with the demo books, and the service program on it.
struct TInstance {
  TInstance() : Folder("qvbench") { PrepareProgramFolder(Folder.Path(), kAdminUser, kAdminPassword, true); }
  TTempFolder Folder;
  std::unique_ptr<TServiceProcess> Service;
  void Start() {
    Service = std::make_unique<TServiceProcess>(Folder.Path());
    Service->Start();
  }
};

std::string Login(int port) {
  const THttpResult r = HttpsPost(port, "/Login", std::string("<r><user>") + kAdminUser + "</user><password>" +
                                                      kAdminPassword + "</password></r>");
  xml::TRequestDocument doc(r.Body);
  return xml::ReadRequired(doc.Root(), "sessionid");
}

// One load and the processes that serve it, with the CPU time each kind spent over its rounds.
struct TMeasured {
  bench::TLoad Load;
  std::vector<pid_t> Services;
  pid_t Database = -1;
  pid_t Balancer = -1;
  double ServiceCpu = 0, DatabaseCpu = 0, BalancerCpu = 0;

  double Cpu(const std::vector<pid_t>& pids) const {
    double total = 0;
    for (pid_t pid : pids) total += pid > 0 ? bench::CpuSeconds(pid, false) : 0;
    return total;
  }
  void Round() {
    const double s = Cpu(Services), d = Cpu({Database}), b = Cpu({Balancer});
    Load.Rounds.push_back(bench::RunClients(kClients, kRoundSeconds, Load.Request));
    Load.Done += Load.Rounds.back().Done;
    ServiceCpu += Cpu(Services) - s;
    DatabaseCpu += Cpu({Database}) - d;
    BalancerCpu += Cpu({Balancer}) - b;
  }
  double PerRequestMs(double cpu) const { return Load.Done > 0 ? 1000 * cpu / static_cast<double>(Load.Done) : 0; }
  void Print() const {
    Load.Print();
    std::printf("  %-48s %9.2f ms", "  CPU per request: instances", PerRequestMs(ServiceCpu));
    if (Database > 0) std::printf(", database server %.2f ms", PerRequestMs(DatabaseCpu));
    if (Balancer > 0) std::printf(", HAProxy %.2f ms", PerRequestMs(BalancerCpu));
    std::printf("\n");
  }
};

std::function<bool(int)> Vouchers(int port, const std::string& session) {
  const std::string request = bench::CreateRequest(session);
  return [port, request](int) {
    const THttpResult r = HttpsPost(port, "/CreateDebitVoucher", request);
    return r.Status == 200 && r.Body == xml::kSuccessFixed;
  };
}

std::function<bool(int)> Chart(int port, const std::string& session) {
  const std::string request = "<r><sessionid>" + session + "</sessionid></r>";
  return [port, request](int) {
    return Succeeded(HttpsPost(port, "/GetChartOfAccounts", request));
  };
}

long StoredVouchers(const TFirebirdServer& server, const fs::path& books) {
  db::TAttachment att = db::TAttachment::Open(server.Address(books));
  db::TTransaction tr(att, true);
  return std::stol(*db::QueryValue(tr, "select count(*) from dvmaster where description = 'Benchmark voucher'"));
}

void PrintRatio(const char* what, double value) { std::printf("  %-56s %6.2f\n", what, value); }

}  // namespace

int main() {
  if (!LoadBalancerInstalled()) {
    std::printf("  HAProxy is not installed (scripts/deps installs the package haproxy): nothing measured\n");
    return 0;
  }
  std::printf("  %d clients, new TLS connection per request, %d alternating rounds of %.0f s per load\n", kClients,
              kRounds, kRoundSeconds);

  TFirebirdServer database;
  TInstance embedded, first, second;
  const fs::path books = first.Folder / "database" / "QUORVANE";
  for (TInstance* instance : {&first, &second}) {
    AttachToDatabaseServer(instance->Folder.Path(), database, books, kBalancerAddress);
  }
  embedded.Start();
  first.Start();  // first alone: it brings the schema up to date
  second.Start();
  const int e = embedded.Service->AppPort(), a = first.Service->AppPort(), b = second.Service->AppPort();
  TLoadBalancer balancer({{a}, {a, b}});
  const std::string embeddedSession = Login(e), session = Login(a);

  const pid_t db = database.Pid(), haproxy = balancer.Pid();
  const std::vector<pid_t> one{first.Service->Pid()}, two{first.Service->Pid(), second.Service->Pid()};
  std::vector<TMeasured> loads;
  for (const bool voucher : {true, false}) {
    const char* kind = voucher ? "vouchers" : "charts";
    auto request = voucher ? Vouchers : Chart;
    loads.push_back({{std::string(kind) + ", one instance, embedded", request(e, embeddedSession)},
                     {embedded.Service->Pid()}});
    loads.push_back({{std::string(kind) + ", one instance, server mode", request(a, session)}, one, db});
    loads.push_back({{std::string(kind) + ", one instance behind HAProxy", request(balancer.Port(0), session)}, one, db,
                     haproxy});
    loads.push_back({{std::string(kind) + ", two instances behind HAProxy", request(balancer.Port(1), session)}, two,
                     db, haproxy});
  }

  const long before = StoredVouchers(database, books);
  for (int round = 0; round < kRounds; ++round) {
    for (TMeasured& load : loads) load.Round();
  }
  for (const TMeasured& load : loads) load.Print();
  const long acknowledged = loads[1].Load.Done + loads[2].Load.Done + loads[3].Load.Done;
  if (StoredVouchers(database, books) - before != acknowledged) {
    std::printf("  !! %ld vouchers stored for %ld acknowledged\n", StoredVouchers(database, books) - before, acknowledged);
  }

  std::printf("\n");
  for (std::size_t k = 0; k < loads.size(); k += 4) {
    const char* kind = k == 0 ? "vouchers" : "charts";
    const TMeasured &emb = loads[k], &server = loads[k + 1], &behind = loads[k + 2], &pair = loads[k + 3];
    std::printf("  %s\n", kind);
    PrintRatio("server mode / embedded, rate", server.Load.Median() / emb.Load.Median());
    PrintRatio("server mode / embedded, CPU per request (instance + db)",
               (server.PerRequestMs(server.ServiceCpu) + server.PerRequestMs(server.DatabaseCpu)) /
                   emb.PerRequestMs(emb.ServiceCpu));
    PrintRatio("two instances / one, both behind HAProxy, rate", pair.Load.Median() / behind.Load.Median());
    PrintRatio("two instances / one, instances' CPU per request", pair.PerRequestMs(pair.ServiceCpu) /
                                                                      behind.PerRequestMs(behind.ServiceCpu));
  }

  // What one core does, from the server-mode figures of all rounds (instances alone, and the
  // database server per voucher): the basis of a capacity plan.
  auto perCore = [](double ms) { return ms > 0 ? 1000 / ms : 0.0; };
  const double instanceVoucher = loads[1].PerRequestMs(loads[1].ServiceCpu);
  const double instanceChart = loads[5].PerRequestMs(loads[5].ServiceCpu);
  const double databaseVoucher = loads[1].PerRequestMs(loads[1].DatabaseCpu);
  const double databaseChart = loads[5].PerRequestMs(loads[5].DatabaseCpu);
  std::printf("\n  one core of service instances: %.0f vouchers /s or %.0f charts /s\n", perCore(instanceVoucher),
              perCore(instanceChart));
  std::printf("  one core of the database server: %.0f vouchers /s or %.0f charts /s\n", perCore(databaseVoucher),
              perCore(databaseChart));
  return 0;
}
