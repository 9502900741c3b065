// What checking each session against its user row costs: authorised "/GetChartOfAccounts"
// requests per second on the demo chart, each over a new TLS connection at 16 concurrent clients,
// with the check beside without it (the embedded service; the session table's comparison switch).
// The two settings run back to back in pairs of short rounds, and the figure is the median of the
// pairs' ratios, so a drift of the machine's load falls on both alike. A second figure times the
// session lookup alone, with and without the check, on one thread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchClients.h"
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
constexpr int kLookups = 1000000;
constexpr const char* kChartStart = "<ChartOfAccounts><isSuccess>1</isSuccess><Accounts><Account>";

TPairs OverTheService(TServerFixture& server, const std::string& session, long& failed) {
  const std::string body = "<r><sessionid>" + session + "</sessionid></r>";
  TPairs pairs;
  for (int round = 0; round < kRounds; ++round) {
    double rate[2] = {0, 0};
    for (bool checked : {round % 2 == 1, round % 2 == 0}) {
      server.Server().SessionTable().CheckUsers(checked);
      const TRate r = RunClients(kClients, kSecondsPerRound, [&](int) {
        return server.Post("/GetChartOfAccounts", body).Body.rfind(kChartStart, 0) == 0;
      });
      failed += r.Failed;
      rate[checked] = r.PerSecond;
    }
    pairs.Add(rate[0], rate[1]);
  }
  server.Server().SessionTable().CheckUsers(true);
  return pairs;
}

// Nanoseconds per lookup of the session (and, checked, the look at its user row when due).
double LookupNanos(TSessionTable& table, const std::string& session, bool checked) {
  table.CheckUsers(checked);
  long admitted = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLookups; ++i) {
    const auto record = table.FindSession(session);
    admitted += record && table.Holds(*record);
  }
  const double nanos = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kLookups;
  table.CheckUsers(true);
  if (admitted != kLookups) Fail("the session was refused");
  return nanos;
}

}  // namespace

int main() {
  TProgramFolder folder(true);
  TServerFixture server(folder.Home());
  server.Start();
  const std::string session = ServiceLogin(server, kAdminUser, kAdminPassword);
  if (server.Post("/GetChartOfAccounts", "<r><sessionid>" + session + "</sessionid></r>").Body.rfind(kChartStart, 0) != 0) {
    Fail("the chart request failed");
  }
  long failed = 0;
  const TPairs service = OverTheService(server, session, failed);
  const double off = LookupNanos(server.Server().SessionTable(), session, false);
  const double on = LookupNanos(server.Server().SessionTable(), session, true);

  std::printf("  %-40s unchecked %8.1f /s, checked %8.1f /s (medians of %zu rounds)\n",
              "\"/GetChartOfAccounts\" over the service", Median(service.Off), Median(service.On), service.Ratios.size());
  std::printf("  session lookup alone: unchecked %.0f ns, checked %.0f ns\n", off, on);
  std::printf("\n  checked / unchecked, over the service:  %.3f  (median of pair ratios; goal >= 0.97)\n",
              Median(service.Ratios));
  // What the lookup's extra time takes of a request at the checked rate per client, for a loaded
  // machine whose rounds drift more than the check costs.
  const double perRequest = kClients / Median(service.On);
  std::printf("  the check's extra time per request: %.0f ns, %.1e of a request's time per client\n", on - off,
              (on - off) * 1e-9 / perRequest);
  return failed == 0 ? 0 : 1;
}
