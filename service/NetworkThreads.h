// The threads that carry the service's network work: a few io threads (one per core), each
// running its own io context, which together carry every socket of both listeners asynchronously;
// and three bounded job queues with threads of their own, so that no kind of work can hold up
// another and none grows without bound:
// - requests: the database work of clients with a session;
// - logins: "/Login" with its password check, on threads of their own, so a flood of logins
//   never makes a client with a session wait behind it;
// - doubtful logins: those from an address that gave a wrong login lately, on threads of low
//   priority, so guessing is served with what the processors have left;
// - intake: looking through large request bodies for their session before anything else is done.
// One more io thread, of low priority, carries the connections of addresses held back for failed
// logins: a flood of them is served with what the processors have left, not before everyone else.
// A connection lives on one io context for its whole life, so its steps never run at the same
// time and need no further ordering. Included only by the listeners and TQVServer.
#pragma once
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "service/JobQueue.h"

namespace qv {

enum class TLane { Requests, Logins, DoubtfulLogins, Intake };

struct TLaneSizes {
  unsigned RequestThreads = 4;
  unsigned LoginThreads = 1;
  unsigned IntakeThreads = 1;  // also the number of threads for doubtful logins
};

class TNetworkThreads {
 public:
  TNetworkThreads(unsigned ioThreads, const TLaneSizes& lanes);
  ~TNetworkThreads();
  TNetworkThreads(const TNetworkThreads&) = delete;
  TNetworkThreads& operator=(const TNetworkThreads&) = delete;

  // The io context of the listening sockets.
  boost::asio::io_context& Io() { return *ios_.front(); }
  // The io context for a new connection, taken in turn.
  boost::asio::io_context& NextIo();
  // The io context of connections that are served last.
  boost::asio::io_context& SlowIo() { return *slow_; }
  TJobQueue& Lane(TLane lane);

  // Drops the waiting jobs, waits for the running ones, then ends the io threads. The listeners
  // must have closed their sockets before.
  void Stop();

  // One io thread per core; request and login workers: twice the cores, at least four (a login
  // waits for the database as much as it computes; its password check, which keeps a core busy,
  // runs on at most one thread per core at a time); intake workers: one per core.
  static unsigned DefaultIoThreads();
  static unsigned DefaultWorkerThreads();
  static unsigned DefaultLoginThreads();
  static unsigned DefaultIntakeThreads();

 private:
  using TGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> ios_;
  std::vector<TGuard> guards_;
  std::vector<std::thread> ioThreads_;
  std::atomic<unsigned> next_{0};
  std::unique_ptr<boost::asio::io_context> slow_;
  std::unique_ptr<TJobQueue> requests_;
  std::unique_ptr<TJobQueue> logins_;
  std::unique_ptr<TJobQueue> doubtful_;
  std::unique_ptr<TJobQueue> intake_;
  bool stopped_ = false;
};

}  // namespace qv
