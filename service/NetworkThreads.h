// The threads that carry the service's network work: a few io threads (one per core) that run
// every socket of both listeners asynchronously, and a bounded pool of worker threads for request
// handling (database work), so a slow request never stalls network I/O and the number of threads
// does not grow with the number of connections. Included only by the listeners and TQVServer.
#pragma once
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <optional>
#include <thread>
#include <vector>

namespace qv {

class TNetworkThreads {
 public:
  TNetworkThreads(unsigned ioThreads, unsigned workerThreads);
  ~TNetworkThreads();
  TNetworkThreads(const TNetworkThreads&) = delete;
  TNetworkThreads& operator=(const TNetworkThreads&) = delete;

  boost::asio::io_context& Io() { return io_; }
  boost::asio::thread_pool& Workers() { return workers_; }

  // Waits for the running worker jobs, then ends the io threads. The listeners must have closed
  // their sockets before.
  void Stop();

  // One io thread per core; workers: twice the cores, at least four.
  static unsigned DefaultIoThreads();
  static unsigned DefaultWorkerThreads();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> ioThreads_;
  boost::asio::thread_pool workers_;
  bool stopped_ = false;
};

}  // namespace qv
