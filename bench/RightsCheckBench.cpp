// What the operation-rights check costs: authorised "/GetChartOfAccounts" requests per second on
// the demo chart, each over a new TLS connection at 16 concurrent clients, with rights enforced
// beside not enforced. The two settings take turns in short rounds, so a drift of the machine's
// load falls on both alike. A second pair of figures runs the same request through TQVProcessor
// alone (no network, one thread), where the check's share of the work is largest.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/BenchClients.h"
#include "processor/QVProcessor.h"
#include "processor/xml/RequestDocument.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/ServerFixture.h"

using namespace qv;
using namespace qv::test;
using qv::bench::PrintRate;
using qv::bench::RunClients;
using qv::bench::TRate;

namespace {

constexpr int kClients = 16;
constexpr int kRounds = 4;
constexpr double kSecondsPerRound = 2.5;
constexpr int kProcessorRequests = 3000;
constexpr const char* kChartStart = "<ChartOfAccounts><isSuccess>1</isSuccess><Accounts><Account>";
constexpr const char* kUpdated = "<UpdateRoleRightsReply><isSuccess>1</isSuccess></UpdateRoleRightsReply>";

std::string Session(TServerFixture& server) {
  const auto login = server.Post("/Login", std::string("<r><user>") + kAdminUser + "</user><password>" +
                                               kAdminPassword + "</password></r>");
  xml::TRequestDocument doc(login.Body);
  return xml::ReadRequired(doc.Root(), "sessionid");
}

std::string Enforce(bool on) { return std::string("<enforced>") + (on ? "1" : "0") + "</enforced>"; }

void Add(TRate& total, const TRate& round, double seconds) {
  total.Done += round.Done;
  total.Failed += round.Failed;
  total.PerSecond += round.PerSecond * seconds;  // summed request counts, divided at the end
}

// Microseconds per "/GetChartOfAccounts" through the processor alone.
double ProcessorMicros(db::TAttachmentPool& pool, bool enforced) {
  {
    TQVProcessor processor(pool);
    if (processor.Dispatch("/UpdateRoleRights", "<r>" + Enforce(enforced) + "</r>", "1", nullptr, nullptr, "127.0.0.1") != kUpdated) {
      std::fprintf(stderr, "switching the rights failed\n");
      std::exit(1);
    }
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kProcessorRequests; ++i) {
    TQVProcessor processor(pool);
    if (processor.Dispatch("/GetChartOfAccounts", "<r/>", "1", nullptr, nullptr, "127.0.0.1").rfind(kChartStart, 0) != 0) {
      std::fprintf(stderr, "the chart request failed\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kProcessorRequests;
}

}  // namespace

int main() {
  TProgramFolder folder(true);
  TServerFixture server(folder.Home());
  server.Start();
  const std::string session = Session(server);
  const std::string body = "<r><sessionid>" + session + "</sessionid></r>";
  if (server.Post("/GetChartOfAccounts", body).Body.rfind(kChartStart, 0) != 0) {
    std::fprintf(stderr, "the chart request failed\n");
    return 1;
  }

  TRate off, on;
  for (int round = 0; round < kRounds; ++round) {
    for (bool enforced : {round % 2 == 1, round % 2 == 0}) {
      const std::string switched =
          server.Post("/UpdateRoleRights", "<r><sessionid>" + session + "</sessionid>" + Enforce(enforced) + "</r>").Body;
      if (switched != kUpdated) {
        std::fprintf(stderr, "switching the rights failed: %s\n", switched.c_str());
        return 1;
      }
      const TRate rate = RunClients(kClients, kSecondsPerRound, [&](int) {
        return server.Post("/GetChartOfAccounts", body).Body.rfind(kChartStart, 0) == 0;
      });
      Add(enforced ? on : off, rate, kSecondsPerRound);
    }
  }
  for (TRate* total : {&off, &on}) total->PerSecond /= kRounds * kSecondsPerRound;
  PrintRate("\"/GetChartOfAccounts\", rights not enforced", off);
  PrintRate("\"/GetChartOfAccounts\", rights enforced", on);
  server.Stop();

  db::TAttachmentPool pool(folder.DatabaseFile(), 2);
  const double offMicros = ProcessorMicros(pool, false), onMicros = ProcessorMicros(pool, true);
  std::printf("  %-48s %9.1f us\n", "processor alone, rights not enforced", offMicros);
  std::printf("  %-48s %9.1f us\n", "processor alone, rights enforced", onMicros);

  std::printf("\n  enforced / not enforced, over the service:  %.3f  (goal >= 0.97)\n", on.PerSecond / off.PerSecond);
  std::printf("  enforced / not enforced, processor alone:    %.3f\n", offMicros / onMicros);
  return off.Failed == 0 && on.Failed == 0 ? 0 : 1;
}
