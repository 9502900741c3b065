// The list of a listener's open connections: what "USERSSTATUS" counts and what stopping a
// listener closes. A connection enters at accept and leaves when its object ends (its socket is
// closed then). The list has its own lock, held only while adding, removing or counting.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace qv {

class TConnectionRegistry : public std::enable_shared_from_this<TConnectionRegistry> {
 public:
  // Leaves the registry when destroyed.
  class TEntry {
   public:
    TEntry(std::shared_ptr<TConnectionRegistry> registry, std::uint64_t id)
        : registry_(std::move(registry)), id_(id) {}
    ~TEntry() { registry_->Remove(id_); }
    TEntry(const TEntry&) = delete;
    TEntry& operator=(const TEntry&) = delete;

   private:
    std::shared_ptr<TConnectionRegistry> registry_;
    std::uint64_t id_;
  };

  // Registers a connection; close is called (from any thread) to end it when the listener stops.
  std::unique_ptr<TEntry> Add(std::function<void()> close);

  std::size_t Size() const;
  // Calls every registered close function (outside the lock).
  void CloseAll();
  // Waits until the registry is empty or the time is up; true when empty.
  bool WaitEmpty(std::chrono::milliseconds limit);

 private:
  void Remove(std::uint64_t id);

  mutable std::mutex lock_;
  std::condition_variable emptied_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::function<void()>> open_;
};

}  // namespace qv
