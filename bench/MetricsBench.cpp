// What the metrics cost the application listener: new TLS connections per second (handshake, one
// request for "/", reply, close) of a service with the metrics endpoint on, beside the same
// figure of one without, in the same run, at 16 and 64 clients. While the one with metrics is
// measured, a scraper reads /metrics once a second (far more often than a monitoring system would).
// Both services run as processes of their own and are measured in alternating short rounds; the
// benchmark prints both rates, their ratio on / off (goal: at least 0.97) and the CPU time each
// server spent per connection.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/AnonymousConnections.h"
#include "bench/BenchClients.h"
#include "bench/ServiceChild.h"
#include "tests/support/TlsClient.h"

using namespace qv;
using namespace qv::test;

namespace {

constexpr int kRounds = 6;
constexpr double kRoundSeconds = 2;
constexpr double kWarmUp = 1;
constexpr auto kScrapeEvery = std::chrono::seconds(1);


struct TSide {
  const char* Name;
  const bench::TServiceChild& Service;
  bench::TRate Rate;
  double Cpu = 0;
  long Scrapes = 0;
  long FailedScrapes = 0;
};


// One round of one side; the side with metrics is scraped meanwhile.
void Round(TSide& side, int clients) {
  std::atomic<bool> stop{false};
  std::thread scraper;
  if (side.Service.MetricsPort() > 0) {
    scraper = std::thread([&] {
      while (!stop) {
        const THttpResult r = PlainHttpGet(side.Service.MetricsPort(), "/metrics");
        ++(r.Status == 200 && r.Body.find("quorvane_connections_total") != std::string::npos ? side.Scrapes
                                                                                              : side.FailedScrapes);
        for (auto waited = std::chrono::milliseconds(0); waited < kScrapeEvery && !stop;
             waited += std::chrono::milliseconds(50)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
    });
  }
  const double before = bench::CpuSeconds(side.Service.Pid(), false);
  const bench::TRate r = bench::MeasureAnonymousConnections(side.Service.Port(), clients, kRoundSeconds);
  side.Cpu += bench::CpuSeconds(side.Service.Pid(), false) - before;
  stop = true;
  if (scraper.joinable()) scraper.join();
  side.Rate.PerSecond += r.PerSecond / kRounds;
  side.Rate.Done += r.Done;
  side.Rate.Failed += r.Failed;
}

double CpuPerConnection(const TSide& s) { return s.Cpu / static_cast<double>(std::max(1L, s.Rate.Done)); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {16, 64};

  // Both forked before this process starts any thread.
  bench::TServiceChild off;
  bench::TServiceChild on([](TServerFixture& fx) { fx.Server().AddMetricsBinding("127.0.0.1", 0); });
  if (off.Port() == 0 || on.Port() == 0 || on.MetricsPort() == 0) {
    std::printf("  the services did not start\n");
    return 1;
  }

  for (int clients : counts) {
    TSide without{"metrics off", off, {}};
    TSide with{"metrics on (scraped every second)", on, {}};
    bench::MeasureAnonymousConnections(off.Port(), clients, kWarmUp);
    bench::MeasureAnonymousConnections(on.Port(), clients, kWarmUp);
    // The order alternates too, so a drift in the machine's load touches both sides alike.
    for (int round = 0; round < kRounds; ++round) {
      TSide& first = round % 2 == 0 ? without : with;
      TSide& second = round % 2 == 0 ? with : without;
      Round(first, clients);
      Round(second, clients);
    }
    for (const TSide* s : {&without, &with}) {
      char label[96];
      std::snprintf(label, sizeof label, "%s, %d clients", s->Name, clients);
      bench::PrintRate(label, s->Rate);
      std::printf("  %-48s %9.3f ms\n", "  server CPU per connection", 1000 * CpuPerConnection(*s));
    }
    std::printf("  %-48s %9ld (%ld failed)\n", "  scrapes", with.Scrapes, with.FailedScrapes);
    std::printf("  ratio metrics on / off at %d clients: %.3f in connections per second (goal >= 0.97), "
                "%.3f in connections per CPU second\n",
                clients, without.Rate.PerSecond > 0 ? with.Rate.PerSecond / without.Rate.PerSecond : 0.0,
                CpuPerConnection(with) > 0 ? CpuPerConnection(without) / CpuPerConnection(with) : 0.0);
  }
  return 0;
}
