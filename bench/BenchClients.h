// Shared by the benchmarks: runs a request function on N client threads for a while and reports
// the completed requests per second; a load measured in rounds and reported by its median round.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv::bench {

struct TRate {
  double PerSecond = 0;
  long Done = 0;
  long Failed = 0;
};

// fn(clientIndex) returns true for a correct reply.
inline TRate RunClients(int clients, double seconds, const std::function<bool(int)>& fn) {
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      while (!stop.load(std::memory_order_relaxed)) (fn(c) ? done : failed)++;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return TRate{done.load() / elapsed, done.load(), failed.load()};
}

// The middle value (the mean of the two middle ones for an even count); values taken by copy.
inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A benchmark that cannot go on says why and ends.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

// Rounds measured in pairs, one setting beside the other (each pair back to back, in turns which
// goes first): their rates and the ratio on / off of each pair, whose median is the figure.
struct TPairs {
  std::vector<double> Off, On, Ratios;
  void Add(double off, double on) {
    Off.push_back(off);
    On.push_back(on);
    Ratios.push_back(on / off);
  }
};

inline void PrintRate(const char* what, const TRate& r) {
  std::printf("  %-48s %9.1f /s  (%ld done, %ld failed)\n", what, r.PerSecond, r.Done, r.Failed);
}

// One measured load: a name and the work of one request on one client thread, measured in rounds
// that alternate with other loads' (so a change in the machine's other load hits all alike).
struct TLoad {
  TLoad(std::string name, std::function<bool(int)> request) : Name(std::move(name)), Request(std::move(request)) {}
  std::string Name;
  std::function<bool(int)> Request;
  std::vector<TRate> Rounds;
  long Done = 0;

  double Median() const {
    std::vector<double> rates;
    for (const TRate& r : Rounds) rates.push_back(r.PerSecond);
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
  }
  void Print() const {
    long failed = 0;
    for (const TRate& r : Rounds) failed += r.Failed;
    std::printf("  %-48s %9.1f /s  (%ld done, %ld failed)\n", Name.c_str(), Median(), Done, failed);
  }
};

}  // namespace qv::bench
