// The threads that carry the service's network work: a few io threads (one per core), each
// running its own io context, which together carry every socket of both listeners asynchronously;
// and a bounded pool of worker threads for request jobs (database work), so a slow request never
// stalls network I/O and the number of threads does not grow with the number of connections.
// A connection lives on one io context for its whole life, so its steps never run at the same
// time and need no further ordering. Included only by the listeners and TQVServer.
#pragma once
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace qv {

class TNetworkThreads {
 public:
  TNetworkThreads(unsigned ioThreads, unsigned workerThreads);
  ~TNetworkThreads();
  TNetworkThreads(const TNetworkThreads&) = delete;
  TNetworkThreads& operator=(const TNetworkThreads&) = delete;

  // The io context of the listening sockets.
  boost::asio::io_context& Io() { return *ios_.front(); }
  // The io context for a new connection, taken in turn.
  boost::asio::io_context& NextIo();
  boost::asio::thread_pool& Workers() { return workers_; }

  // Waits for the running worker jobs, then ends the io threads. The listeners must have closed
  // their sockets before.
  void Stop();

  // One io thread per core; workers: twice the cores, at least four.
  static unsigned DefaultIoThreads();
  static unsigned DefaultWorkerThreads();

 private:
  using TGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> ios_;
  std::vector<TGuard> guards_;
  std::vector<std::thread> ioThreads_;
  std::atomic<unsigned> next_{0};
  boost::asio::thread_pool workers_;
  bool stopped_ = false;
};

}  // namespace qv
