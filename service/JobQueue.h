// TJobQueue: a bounded queue of jobs with worker threads of its own. A job that cannot be queued
// (the queue is full) is refused at once, so the caller can answer instead of letting work pile
// up. Every job carries a deadline and may carry a test of whether it is still wanted (its client
// may have gone): a job taken off the queue after its deadline, or no longer wanted, is dropped
// instead of run. Jobs still waiting when the queue stops are dropped too.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv {

class TJobQueue {
 public:
  using TClock = std::chrono::steady_clock;

  struct TJob {
    std::function<void()> Run{};
    std::function<void()> Drop{};   // instead of Run; may be empty
    TClock::time_point Deadline = TClock::time_point::max();
    std::function<bool()> Wanted{};  // empty: always wanted
  };

  // start: run first on each thread of the queue (to set its priority, say); may be empty.
  TJobQueue(unsigned threads, std::size_t bound, std::function<void()> start = {});
  ~TJobQueue();
  TJobQueue(const TJobQueue&) = delete;
  TJobQueue& operator=(const TJobQueue&) = delete;

  // Queues the job; false (and the job is not kept) when the queue is full or stopped.
  bool Push(TJob job);
  // Drops the waiting jobs, waits for the running ones and ends the threads.
  void Stop();

  std::size_t Waiting() const;

 private:
  void Work(const std::function<void()>& start);

  const std::size_t bound_;
  mutable std::mutex lock_;  // guards jobs_ and stopped_
  std::condition_variable ready_;
  std::deque<TJob> jobs_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qv
