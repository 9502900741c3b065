// TByteBudget: the request bytes the service holds at once, across all connections. A request
// takes a charge for its body before the body is read (the announced length, or as it arrives
// when no length is announced) and keeps it until the service has let go of the body; a charge
// that would pass the budget is refused, and the request with it. Lock-free: one atomic counter.
#pragma once
#include <atomic>
#include <cstddef>
#include <memory>

namespace qv {

class TByteBudget : public std::enable_shared_from_this<TByteBudget> {
 public:
  // Bytes held by one request; given back at destruction.
  class TCharge {
   public:
    TCharge(std::shared_ptr<TByteBudget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
    ~TCharge();
    TCharge(const TCharge&) = delete;
    TCharge& operator=(const TCharge&) = delete;
    // Raises the charge to bytes; false (and the charge as it was) when the budget cannot take it.
    bool GrowTo(std::size_t bytes);
    std::size_t Bytes() const { return bytes_; }

   private:
    std::shared_ptr<TByteBudget> budget_;
    std::size_t bytes_;
  };

  explicit TByteBudget(std::size_t limit) : limit_(limit) {}

  // A charge of bytes, or null when the budget is spent: the bytes do not fit, or (for a request
  // without a body) nothing is left at all.
  std::shared_ptr<TCharge> Take(std::size_t bytes);
  std::size_t InFlight() const { return used_.load(std::memory_order_relaxed); }
  std::size_t Limit() const { return limit_; }

 private:
  bool Add(std::size_t bytes);
  void Release(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace qv
