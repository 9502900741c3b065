// Many clients at once: body(0) … body(threads - 1), each on a thread of its own, all let go at
// the same moment (every thread waits until all are ready), so their requests really overlap.
#pragma once
#include <latch>
#include <thread>
#include <vector>

namespace qv::test {

// Returns when every thread has ended.
template <typename Body>
void RunTogether(int threads, Body body) {
  std::latch start(threads);
  std::vector<std::jthread> running;
  running.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&start, &body, t] {
      start.arrive_and_wait();
      body(t);
    });
  }
}

}  // namespace qv::test
