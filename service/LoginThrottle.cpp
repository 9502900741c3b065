/*
 * Keeps one token bucket per counted address in buckets_, guarded by lock_. Each call maps the
 * peer with CountedAs outside the lock, then looks up the bucket through Find, which refills it
 * for the elapsed time. Only Admit creates buckets, so Failed, Succeeded and the queries ignore
 * addresses that were never admitted. A hold starts only once a wrong login finds the bucket below
 * one token.
 */
#include "service/LoginThrottle.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace qv {

std::string TLoginThrottle::CountedAs(const std::string& address) {
  in6_addr bytes{};
  // Text without ':' or that does not parse as IPv6 is counted as given, so IPv4 text passes
  // unchanged.
  if (address.find(':') == std::string::npos || ::inet_pton(AF_INET6, address.c_str(), &bytes) != 1) return address;
  char text[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&bytes)) return ::inet_ntop(AF_INET, bytes.s6_addr + 12, text, sizeof text);
  // Zeroing the low 64 bits keeps the /64 prefix: "2001:db8:1:2:a:b:c:d" becomes
  // "2001:db8:1:2::/64".
  std::memset(bytes.s6_addr + 8, 0, 8);
  return std::string(::inet_ntop(AF_INET6, &bytes, text, sizeof text)) + "/64";
}

void TLoginThrottle::Refill(TBucket& b, TClock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - b.Updated).count();
  // Tokens grow with elapsed time up to kBurst: an empty bucket left for 3 s holds 6.
  if (seconds > 0) b.Tokens = std::min(kBurst, b.Tokens + seconds * kRefillPerSecond);
  b.Updated = std::max(b.Updated, now);
  // A full bucket past its hold clears its strikes, so the next hold starts again at kFirstDelay.
  if (b.Tokens >= kBurst && now >= b.HeldUntil) b.Strikes = 0;
}

TLoginThrottle::TBucket* TLoginThrottle::Find(const std::string& address, TClock::time_point now) {
  const auto it = buckets_.find(address);
  if (it == buckets_.end()) return nullptr;
  Refill(it->second, now);
  return &it->second;
}

bool TLoginThrottle::Admit(const std::string& peer, TClock::time_point now) {
  const std::string address = CountedAs(peer);
  std::lock_guard<std::mutex> hold(lock_);
  TBucket* b = Find(address, now);
  if (!b) {
    // Room is made before inserting, so the table stays within kAddresses.
    if (buckets_.size() >= kAddresses) Forget(now);
    b = &buckets_[address];
    b->Updated = now;
  }
  // A refused login takes no token.
  if (Refuses(*b, now)) return false;
  b->Tokens -= 1;
  return true;
}

void TLoginThrottle::Succeeded(const std::string& peer, TClock::time_point now) {
  const std::string address = CountedAs(peer);
  std::lock_guard<std::mutex> hold(lock_);
  // A login that did not turn out wrong gets its token back, capped at kBurst.
  if (TBucket* b = Find(address, now)) b->Tokens = std::min(kBurst, b->Tokens + 1);
}

void TLoginThrottle::Failed(const std::string& peer, TClock::time_point now) {
  const std::string address = CountedAs(peer);
  std::lock_guard<std::mutex> hold(lock_);
  TBucket* b = Find(address, now);
  if (!b) return;
  b->LastFailure = now;
  // While a token is left, a wrong login costs only the token it already took.
  if (b->Tokens >= 1) return;
  // The delay doubles per strike and is capped: strikes 0, 1 and 2 give 1, 2 and 4 s, while strike
  // 6 would give 64 s and gets 60. The shift stops at 16.
  const auto delay = std::min<TClock::duration>(kFirstDelay * (1LL << std::min(b->Strikes, 16)), kLongestDelay);
  // max keeps a hold that is already running from being shortened.
  b->HeldUntil = std::max(b->HeldUntil, now + delay);
  ++b->Strikes;
}

bool TLoginThrottle::HeldBack(const std::string& peer, TClock::time_point now) {
  const std::string address = CountedAs(peer);
  std::lock_guard<std::mutex> hold(lock_);
  const TBucket* b = Find(address, now);
  return b && Refuses(*b, now);
}

bool TLoginThrottle::Holding(const std::string& peer, TClock::time_point now) {
  const std::string address = CountedAs(peer);
  std::lock_guard<std::mutex> hold(lock_);
  const TBucket* b = Find(address, now);
  return b && now < b->HeldUntil;
}

bool TLoginThrottle::Doubtful(const std::string& peer, TClock::time_point now) {
  const std::string address = CountedAs(peer);
  std::lock_guard<std::mutex> hold(lock_);
  const TBucket* b = Find(address, now);
  // The min() sentinel means no failure yet; testing it first keeps now - LastFailure from being
  // taken against min().
  return b && b->LastFailure != TClock::time_point::min() && now - b->LastFailure < kDoubtful;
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
