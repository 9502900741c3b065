// Logins per second with the attachment pool on and off, and session-checked requests per
// second for "/", each over a new TLS connection at 16 concurrent clients, beside the bare
// TLS-connection rate ("/" without a session: no database work) of the same run. Then a client
// with a session, alone and during a flood of wrong logins from many connections that send their
// login and leave without reading the answer: its median latency in both.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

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

constexpr int kFloodClients = 64;
constexpr int kFloodAddresses = 16;  // 127.0.0.2 and on
constexpr double kLatencySeconds = 8;

// Median milliseconds of "/GetOptions" with a session, one request after the other.
double MedianLatency(TServerFixture& server, const std::string& body, std::atomic<long>& wrongAnswers) {
  std::vector<double> ms;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kLatencySeconds);
  while (std::chrono::steady_clock::now() < end) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = server.Post("/GetOptions", body);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (r.Status != 200 || r.Body.find("<isSuccess>1</isSuccess>") == std::string::npos) ++wrongAnswers;
  }
  std::sort(ms.begin(), ms.end());
  return ms.empty() ? 0 : ms[ms.size() / 2];
}

// Wrong logins, each on a new connection that is dropped as soon as the login is sent.
class TLoginFlood {
 public:
  explicit TLoginFlood(int port) {
    const std::string request = FormatRequest({"POST", "/Login", "<r><user>admin</user><password>guess</password></r>"});
    for (int c = 0; c < kFloodClients; ++c) {
      threads_.emplace_back([this, port, request, c] {
        const std::string source = "127.0.0." + std::to_string(2 + c % kFloodAddresses);
        while (!stop_) {
          try {
            TTlsConnection connection(port, source);
            if (connection.Handshake() && connection.Send(request)) ++sent_;
          } catch (const std::exception&) {
          }
        }
      });
    }
  }
  ~TLoginFlood() { Stop(); }
  long Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    return sent_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
  std::vector<std::thread> threads_;
};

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

  std::atomic<long> wrongAnswers{0};
  const double idleMs = MedianLatency(server, body, wrongAnswers);
  double floodMs = 0;
  long floodLogins = 0;
  const std::uint64_t checksBefore = PasswordChecks();
  {
    TLoginFlood flood(server.AppPort());
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the flood in full swing
    floodMs = MedianLatency(server, body, wrongAnswers);
    floodLogins = flood.Stop();
  }
  const std::uint64_t floodChecks = PasswordChecks() - checksBefore;
  std::printf("  %-48s %9.2f ms\n", "session request latency, idle (median)", idleMs);
  std::printf("  %-48s %9.2f ms  (%ld wrong logins from %d connections at once, %d addresses, %llu checked)\n",
              "session request latency, login flood (median)", floodMs, floodLogins, kFloodClients, kFloodAddresses,
              static_cast<unsigned long long>(floodChecks));
  if (wrongAnswers > 0) std::printf("  the session client got %ld wrong answers\n", wrongAnswers.load());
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
  std::printf("  session latency in a login flood / idle: %.2f  (goal <= 5)\n", floodMs / idleMs);
  return 0;
}
