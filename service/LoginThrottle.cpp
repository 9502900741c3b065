#include "service/LoginThrottle.h"

#include <algorithm>

namespace qv {

void TLoginThrottle::Refill(TBucket& b, TClock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - b.Updated).count();
  if (seconds > 0) b.Tokens = std::min(kBurst, b.Tokens + seconds * kRefillPerSecond);
  b.Updated = std::max(b.Updated, now);
  if (b.Tokens >= kBurst && now >= b.HeldUntil) b.Strikes = 0;
}

bool TLoginThrottle::HeldBack(const std::string& address, TClock::time_point now) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto it = buckets_.find(address);
  if (it == buckets_.end()) return false;
  Refill(it->second, now);
  return now < it->second.HeldUntil || it->second.Tokens < 1;
}

void TLoginThrottle::Failed(const std::string& address, TClock::time_point now) {
  std::lock_guard<std::mutex> hold(lock_);
  if (buckets_.size() >= kAddresses && !buckets_.count(address)) Forget(now);
  auto [it, added] = buckets_.try_emplace(address);
  TBucket& b = it->second;
  if (added) b.Updated = now;
  Refill(b, now);
  b.Tokens = std::max(0.0, b.Tokens - 1);
  if (b.Tokens < 1) {
    const auto delay = std::min<TClock::duration>(kFirstDelay * (1LL << std::min(b.Strikes, 16)), kLongestDelay);
    b.HeldUntil = now + delay;
    ++b.Strikes;
  }
}

// Makes room: addresses whose bucket has filled up again carry nothing worth keeping; when every
// address is still counting, the one with the fullest bucket goes.
void TLoginThrottle::Forget(TClock::time_point now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    Refill(it->second, now);
    it = it->second.Tokens >= kBurst && now >= it->second.HeldUntil ? buckets_.erase(it) : std::next(it);
  }
  if (buckets_.size() < kAddresses) return;
  const auto fullest = std::max_element(buckets_.begin(), buckets_.end(),
                                        [](const auto& a, const auto& b) { return a.second.Tokens < b.second.Tokens; });
  buckets_.erase(fullest);
}

}  // namespace qv
