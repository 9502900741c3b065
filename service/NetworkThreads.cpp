#include "service/NetworkThreads.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace qv {
namespace {

// How many jobs may wait in each queue; past that a request is refused at once (503). A job
// waits at most the connection time-out, so these only bound the memory of a sudden crowd.
constexpr std::size_t kWaitingRequests = 1024;
constexpr std::size_t kWaitingLogins = 64;
constexpr std::size_t kWaitingIntake = 64;
// The slow io thread and the doubtful logins yield the processors to every other thread.
constexpr int kLowPriority = 10;

void LowerPriority() { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kLowPriority); }

}  // namespace

unsigned TNetworkThreads::DefaultIoThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

unsigned TNetworkThreads::DefaultWorkerThreads() {
  return std::max(4u, 2 * std::thread::hardware_concurrency());
}

unsigned TNetworkThreads::DefaultLoginThreads() { return DefaultWorkerThreads(); }

unsigned TNetworkThreads::DefaultIntakeThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

TNetworkThreads::TNetworkThreads(unsigned ioThreads, const TLaneSizes& lanes)
    : requests_(std::make_unique<TJobQueue>(lanes.RequestThreads, kWaitingRequests)),
      logins_(std::make_unique<TJobQueue>(lanes.LoginThreads, kWaitingLogins)),
      doubtful_(std::make_unique<TJobQueue>(lanes.IntakeThreads, kWaitingLogins, LowerPriority)),
      intake_(std::make_unique<TJobQueue>(lanes.IntakeThreads, kWaitingIntake)) {
  ioThreads = std::max(1u, ioThreads);
  for (unsigned i = 0; i < ioThreads; ++i) {
    ios_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(ios_.back()->get_executor());
  }
  for (auto& io : ios_) ioThreads_.emplace_back([ctx = io.get()] { ctx->run(); });
  slow_ = std::make_unique<boost::asio::io_context>(1);
  guards_.emplace_back(slow_->get_executor());
  ioThreads_.emplace_back([ctx = slow_.get()] {
    LowerPriority();
    ctx->run();
  });
}

TNetworkThreads::~TNetworkThreads() { Stop(); }

boost::asio::io_context& TNetworkThreads::NextIo() {
  return *ios_[next_.fetch_add(1, std::memory_order_relaxed) % ios_.size()];
}

TJobQueue& TNetworkThreads::Lane(TLane lane) {
  switch (lane) {
    case TLane::Logins: return *logins_;
    case TLane::DoubtfulLogins: return *doubtful_;
    case TLane::Intake: return *intake_;
    case TLane::Requests: break;
  }
  return *requests_;
}

void TNetworkThreads::Stop() {
  if (stopped_) return;
  stopped_ = true;
  intake_->Stop();
  doubtful_->Stop();
  logins_->Stop();
  requests_->Stop();
  guards_.clear();
  for (auto& io : ios_) io->stop();
  slow_->stop();
  for (std::thread& t : ioThreads_) t.join();
}

}  // namespace qv
