// Authorised "/GetChartOfAccounts" requests per second on the demo chart, each over a new TLS
// connection at 16 concurrent clients, beside the bare TLS-connection rate ("/" without a
// session: handshake and request, no database work) of the same run.
#include <cstdio>
#include <string>

#include "bench/BenchClients.h"
#include "processor/xml/RequestDocument.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/ServerFixture.h"

using namespace qv;
using namespace qv::test;
using qv::bench::PrintRate;
using qv::bench::RunClients;

namespace {

constexpr int kClients = 16;
constexpr double kSeconds = 5;
constexpr const char* kChartStart = "<ChartOfAccounts><isSuccess>1</isSuccess><Accounts><Account>";

std::string SessionBody(TServerFixture& server) {
  const auto login = server.Post("/Login", std::string("<r><user>") + kAdminUser + "</user><password>" +
                                               kAdminPassword + "</password></r>");
  xml::TRequestDocument doc(login.Body);
  return "<r><sessionid>" + xml::ReadRequired(doc.Root(), "sessionid") + "</sessionid></r>";
}

}  // namespace

int main() {
  TProgramFolder folder(true);
  TServerFixture server(folder.Home());
  server.Start();
  const std::string body = SessionBody(server);

  // One request first, so the pool holds an attachment before the clock runs.
  if (server.Post("/GetChartOfAccounts", body).Body.rfind(kChartStart, 0) != 0) {
    std::fprintf(stderr, "the chart request failed\n");
    return 1;
  }

  const auto bare = RunClients(kClients, kSeconds, [&](int) { return server.Post("/", "<r/>").Status == 200; });
  PrintRate("TLS connection, \"/\" without a session", bare);
  const auto chart = RunClients(kClients, kSeconds, [&](int) {
    return server.Post("/GetChartOfAccounts", body).Body.rfind(kChartStart, 0) == 0;
  });
  PrintRate("\"/GetChartOfAccounts\" with a session", chart);
  server.Stop();

  std::printf("\n  chart of accounts / bare TLS connection:  %.2f  (goal >= 0.80)\n", chart.PerSecond / bare.PerSecond);
  return chart.Failed == 0 && bare.Failed == 0 ? 0 : 1;
}
