// What the operation-rights check costs: authorised "/GetChartOfAccounts" requests per second on
// the demo chart, each over a new TLS connection at 16 concurrent clients, with rights enforced
// beside not enforced. The two settings run back to back in pairs of short rounds, and the figure
// is the median of the pairs' ratios, so a drift of the machine's load falls on both alike. A
// second figure runs the same request through TQVProcessor alone (no network, one thread), where
// the check's share of the work is largest.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchClients.h"
#include "processor/QVProcessor.h"
#include "processor/governance/RightsCache.h"
#include "processor/xml/RequestDocument.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/ServerFixture.h"

using namespace qv;
using namespace qv::test;
using qv::bench::Fail;
using qv::bench::Median;
using qv::bench::RunClients;
using qv::bench::TPairs;
using qv::bench::TRate;

namespace {

constexpr int kClients = 16;
constexpr int kRounds = 8;
constexpr double kSecondsPerRound = 2;
constexpr int kProcessorRounds = 10;
constexpr int kProcessorRequests = 1000;
constexpr int kChecks = 1000000;
constexpr const char* kChartStart = "<ChartOfAccounts><isSuccess>1</isSuccess><Accounts><Account>";
constexpr const char* kUpdated = "<UpdateRoleRightsReply><isSuccess>1</isSuccess></UpdateRoleRightsReply>";

std::string Session(TServerFixture& server) {
  const auto login = server.Post("/Login", std::string("<r><user>") + kAdminUser + "</user><password>" +
                                               kAdminPassword + "</password></r>");
  xml::TRequestDocument doc(login.Body);
  return xml::ReadRequired(doc.Root(), "sessionid");
}

std::string Enforce(bool on) { return std::string("<enforced>") + (on ? "1" : "0") + "</enforced>"; }

TPairs OverTheService(TServerFixture& server, const std::string& session, long& failed) {
  const std::string body = "<r><sessionid>" + session + "</sessionid></r>";
  TPairs pairs;
  for (int round = 0; round < kRounds; ++round) {
    double rate[2] = {0, 0};
    for (bool enforced : {round % 2 == 1, round % 2 == 0}) {
      if (server.Post("/UpdateRoleRights", "<r><sessionid>" + session + "</sessionid>" + Enforce(enforced) + "</r>").Body != kUpdated) {
        Fail("switching the rights failed");
      }
      const TRate r = RunClients(kClients, kSecondsPerRound, [&](int) {
        return server.Post("/GetChartOfAccounts", body).Body.rfind(kChartStart, 0) == 0;
      });
      failed += r.Failed;
      rate[enforced] = r.PerSecond;
    }
    pairs.Add(rate[0], rate[1]);
  }
  return pairs;
}

// Requests per second of "/GetChartOfAccounts" through the processor alone, on one thread.
double ProcessorRate(db::TAttachmentPool& pool, bool enforced) {
  {
    TQVProcessor processor(pool);
    if (processor.Dispatch("/UpdateRoleRights", "<r>" + Enforce(enforced) + "</r>", "1", nullptr, nullptr, "127.0.0.1") != kUpdated) {
      Fail("switching the rights failed");
    }
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kProcessorRequests; ++i) {
    TQVProcessor processor(pool);
    if (processor.Dispatch("/GetChartOfAccounts", "<r/>", "1", nullptr, nullptr, "127.0.0.1").rfind(kChartStart, 0) != 0) {
      Fail("the chart request failed");
    }
  }
  return kProcessorRequests / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TPairs ProcessorAlone(db::TAttachmentPool& pool) {
  TPairs pairs;
  for (int round = 0; round < kProcessorRounds; ++round) {
    double rate[2] = {0, 0};
    for (bool enforced : {round % 2 == 1, round % 2 == 0}) rate[enforced] = ProcessorRate(pool, enforced);
    pairs.Add(rate[0], rate[1]);
  }
  return pairs;
}

// Nanoseconds per check of the kept rights of an enforcing database, on one thread.
double CheckNanos(db::TAttachmentPool& pool) {
  if (ProcessorRate(pool, true) <= 0) Fail("the chart request failed");
  const auto paths = TQVProcessor::OperationPaths();
  const std::size_t chart = static_cast<std::size_t>(std::find(paths.begin(), paths.end(), "/GetChartOfAccounts") - paths.begin());
  db::TLease lease = pool.Acquire();
  auto& rights = pool.Shared<governance::TRightsCache>();
  long permitted = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kChecks; ++i) permitted += rights.Permits(lease, "1", chart);
  const double nanos = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kChecks;
  if (permitted != kChecks) Fail("the check refused the administrator");
  return nanos;
}

void Print(const char* what, const TPairs& pairs) {
  std::printf("  %-40s not enforced %8.1f /s, enforced %8.1f /s (medians of %zu rounds)\n", what, Median(pairs.Off),
              Median(pairs.On), pairs.Ratios.size());
}

}  // namespace

int main() {
  TProgramFolder folder(true);
  TServerFixture server(folder.Home());
  server.Start();
  const std::string session = Session(server);
  if (server.Post("/GetChartOfAccounts", "<r><sessionid>" + session + "</sessionid></r>").Body.rfind(kChartStart, 0) != 0) {
    Fail("the chart request failed");
  }
  long failed = 0;
  const TPairs service = OverTheService(server, session, failed);
  server.Stop();
  db::TAttachmentPool pool(folder.DatabaseFile(), 2);
  const TPairs alone = ProcessorAlone(pool);
  const double check = CheckNanos(pool);

  Print("\"/GetChartOfAccounts\" over the service", service);
  Print("\"/GetChartOfAccounts\" processor alone", alone);
  std::printf("\n  enforced / not enforced, over the service:  %.3f  (median of pair ratios; goal >= 0.97)\n",
              Median(service.Ratios));
  std::printf("  enforced / not enforced, processor alone:   %.3f\n", Median(alone.Ratios));
  std::printf("  the check itself: %.0f ns per request, %.4f of a request through the processor alone\n", check,
              check * 1e-9 * Median(alone.On));
  return failed == 0 ? 0 : 1;
}
