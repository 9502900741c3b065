#include "service/NetworkThreads.h"

#include <algorithm>

namespace qv {

unsigned TNetworkThreads::DefaultIoThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

unsigned TNetworkThreads::DefaultWorkerThreads() {
  return std::max(4u, 2 * std::thread::hardware_concurrency());
}

TNetworkThreads::TNetworkThreads(unsigned ioThreads, unsigned workerThreads)
    : io_(static_cast<int>(ioThreads)), workers_(workerThreads) {
  guard_.emplace(io_.get_executor());
  for (unsigned i = 0; i < ioThreads; ++i) ioThreads_.emplace_back([this] { io_.run(); });
}

TNetworkThreads::~TNetworkThreads() { Stop(); }

void TNetworkThreads::Stop() {
  if (stopped_) return;
  stopped_ = true;
  workers_.join();
  guard_.reset();
  io_.stop();
  for (std::thread& t : ioThreads_) t.join();
}

}  // namespace qv
