/*
 * Keeps each open connection's close function under an id; an entry object removes its id when
 * destroyed, and the removal that empties the map wakes the waiters.
 */
#include "service/ConnectionRegistry.h"

namespace qv {

std::unique_ptr<TConnectionRegistry::TEntry> TConnectionRegistry::Add(std::function<void()> close) {
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Ids start at 1 and only grow, so no two entries share one.
    id = ++next_;
    open_.emplace(id, std::move(close));
  }
  return std::make_unique<TEntry>(shared_from_this(), id);
}

void TConnectionRegistry::Remove(std::uint64_t id) {
  std::lock_guard<std::mutex> hold(lock_);
  open_.erase(id);
  if (open_.empty()) emptied_.notify_all();
}

std::size_t TConnectionRegistry::Size() const {
  std::lock_guard<std::mutex> hold(lock_);
  return open_.size();
}

void TConnectionRegistry::CloseAll() {
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Closers are copied out and called after the lock is released, so a close may remove its own
    // entry, which takes the lock again.
    for (const auto& [id, close] : open_) closers.push_back(close);
  }
  for (const auto& close : closers) close();
}

bool TConnectionRegistry::WaitEmpty(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(lock_);
  return emptied_.wait_for(hold, limit, [this] { return open_.empty(); });
}

}  // namespace qv
