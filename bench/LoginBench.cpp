// Logins per second with the attachment pool on and off, and session-checked requests per
// second for "/", each over a new TLS connection at 16 concurrent clients, beside the bare
// TLS-connection rate ("/" without a session: no database work) of the same run.
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/BenchClients.h"
#include "processor/Passwords.h"
#include "processor/xml/RequestDocument.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/ServerFixture.h"

using namespace qv;
using namespace qv::test;
using qv::bench::RunClients;
using qv::bench::PrintRate;

namespace {

constexpr int kClients = 16;
constexpr double kSeconds = 5;
const std::string kLogin = std::string("<r><user>") + kAdminUser + "</user><password>" + kAdminPassword + "</password></r>";

bench::TRate MeasureLogins(TServerFixture& server) {
  return RunClients(kClients, kSeconds, [&](int) {
    return server.Post("/Login", kLogin).Body.find("<isSuccess>1</isSuccess>") != std::string::npos;
  });
}

}  // namespace

int main() {
  TProgramFolder folder(true);
  TServerFixture server(folder.Home());
  server.Start();

  const auto bare = RunClients(kClients, kSeconds, [&](int) { return server.Post("/", "<r/>").Status == 200; });
  PrintRate("TLS connection, \"/\" without a session", bare);

  const auto login = server.Post("/Login", kLogin);
  xml::TRequestDocument doc(login.Body);
  const std::string body = "<r><sessionid>" + xml::ReadRequired(doc.Root(), "sessionid") + "</sessionid></r>";
  const auto checked = RunClients(kClients, kSeconds, [&](int) { return server.Post("/", body).Status == 200; });
  PrintRate("\"/\" with a session check (processor, pooled)", checked);

  const auto pooled = MeasureLogins(server);
  PrintRate("logins, attachment pool on", pooled);
  server.Stop();

  TProgramFolder folder2(true);
  TServerFixture unpooled(folder2.Home());
  unpooled.Server().SetDatabasePoolSize(0);
  unpooled.Start();
  const auto perRequest = MeasureLogins(unpooled);
  PrintRate("logins, attachment per request", perRequest);
  unpooled.Stop();

  // What one login spends on its password check.
  const std::string hash = HashPassword(kAdminPassword);
  const auto t0 = std::chrono::steady_clock::now();
  constexpr int kChecks = 20;
  for (int i = 0; i < kChecks; ++i) VerifyPassword(hash, kAdminPassword);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / kChecks;

  std::printf("\n  \"/\" with session / bare TLS connection:  %.2f  (goal >= 0.90)\n", checked.PerSecond / bare.PerSecond);
  std::printf("  logins / bare TLS connection:            %.2f\n", pooled.PerSecond / bare.PerSecond);
  std::printf("  logins pooled / per-request attachment:  %.2f\n", pooled.PerSecond / perRequest.PerSecond);
  std::printf("  password hash check per login:           %.1f ms of one core (Argon2id, 19 MiB, 2 passes)\n", ms);
  return 0;
}
