/*
 * Counts reserved bytes in one atomic; each charge keeps its budget alive through a shared pointer
 * and gives its bytes back when destroyed.
 */
#include "service/ByteBudget.h"

namespace qv {

bool TByteBudget::Add(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Compared as limit - bytes so the sum cannot overflow: with limit 10 and 6 used, 4 bytes fit
    // and 5 do not; a request of 0 bytes needs used below the limit.
    if (bytes == 0 ? used >= limit_ : (bytes > limit_ || used > limit_ - bytes)) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

std::shared_ptr<TByteBudget::TCharge> TByteBudget::Take(std::size_t bytes) {
  if (!Add(bytes)) return nullptr;
  return std::make_shared<TCharge>(shared_from_this(), bytes);
}

TByteBudget::TCharge::~TCharge() { budget_->Release(bytes_); }

bool TByteBudget::TCharge::GrowTo(std::size_t bytes) {
  if (bytes <= bytes_) return true;
  if (!budget_->Add(bytes - bytes_)) return false;
  bytes_ = bytes;
  return true;
}

}  // namespace qv
