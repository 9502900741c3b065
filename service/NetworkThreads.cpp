#include "service/NetworkThreads.h"

#include <algorithm>

namespace qv {

unsigned TNetworkThreads::DefaultIoThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

unsigned TNetworkThreads::DefaultWorkerThreads() {
  return std::max(4u, 2 * std::thread::hardware_concurrency());
}

TNetworkThreads::TNetworkThreads(unsigned ioThreads, unsigned workerThreads) : workers_(workerThreads) {
  ioThreads = std::max(1u, ioThreads);
  for (unsigned i = 0; i < ioThreads; ++i) {
    ios_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(ios_.back()->get_executor());
  }
  for (auto& io : ios_) ioThreads_.emplace_back([ctx = io.get()] { ctx->run(); });
}

TNetworkThreads::~TNetworkThreads() { Stop(); }

boost::asio::io_context& TNetworkThreads::NextIo() {
  return *ios_[next_.fetch_add(1, std::memory_order_relaxed) % ios_.size()];
}

void TNetworkThreads::Stop() {
  if (stopped_) return;
  stopped_ = true;
  workers_.join();
  guards_.clear();
  for (auto& io : ios_) io->stop();
  for (std::thread& t : ioThreads_) t.join();
}

}  // namespace qv
