/*
 * Runs jobs on the queue's own worker threads. Push appends under the lock and wakes one worker.
 * Each worker calls the start hook, then takes front jobs and runs or drops them outside the lock.
 * Stop drops the waiting jobs on the caller's thread and joins the workers.
 */
#include "service/JobQueue.h"

#include <algorithm>

namespace qv {

TJobQueue::TJobQueue(unsigned threads, std::size_t bound, std::function<void()> start)
    : bound_(std::max<std::size_t>(1, bound)) {
  for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this, start] { Work(start); });
}

TJobQueue::~TJobQueue() { Stop(); }

bool TJobQueue::Push(TJob job) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopped_ || jobs_.size() >= bound_) return false;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

std::size_t TJobQueue::Waiting() const {
  std::lock_guard<std::mutex> hold(lock_);
  return jobs_.size();
}

void TJobQueue::Stop() {
  std::deque<TJob> waiting;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // A second Stop, such as the destructor's after an explicit one, returns here, so the threads
    // are never joined twice.
    if (stopped_) return;
    stopped_ = true;
    waiting.swap(jobs_);
  }
  ready_.notify_all();
  for (TJob& job : waiting) {
    if (job.Drop) job.Drop();
  }
  for (std::thread& t : threads_) t.join();
}

void TJobQueue::Work(const std::function<void()>& start) {
  if (start) start();
  for (;;) {
    TJob job;
    {
      std::unique_lock<std::mutex> hold(lock_);
      ready_.wait(hold, [this] { return stopped_ || !jobs_.empty(); });
      // The queue is only empty here after Stop, which swapped the jobs out. A job a worker
      // already took still runs or drops before join returns.
      if (jobs_.empty()) return;  // stopped
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    const bool run = TClock::now() <= job.Deadline && (!job.Wanted || job.Wanted());
    try {
      if (run) job.Run();
      else if (job.Drop) job.Drop();
    } catch (...) {
      // A job reports its own failures; one that throws anyway must not end the worker.
    }
  }
}

}  // namespace qv
