// TLoginThrottle: failed logins, counted per client address. Every address has a bucket of
// kBurst tokens, refilled at kRefillPerSecond; a failed login takes one. An address whose bucket
// is empty is held back for a delay that doubles with every time it runs dry again (up to
// kLongestDelay) and is forgiven once its bucket has filled up again. While an address is held
// back, its logins are refused at once, without looking at the password, so guessing from one
// address costs the service a few password checks a second at most. Successful logins take
// nothing. Thread-safe; the table is bounded (idle addresses are forgotten first).
#pragma once
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qv {

class TLoginThrottle {
 public:
  using TClock = std::chrono::steady_clock;

  static constexpr double kBurst = 20;
  static constexpr double kRefillPerSecond = 2;
  static constexpr std::chrono::seconds kFirstDelay{1};
  static constexpr std::chrono::seconds kLongestDelay{60};
  static constexpr std::size_t kAddresses = 16384;

  // Whether a login from address is to be refused without a password check.
  bool HeldBack(const std::string& address, TClock::time_point now = TClock::now());
  // A login from address named an unknown user or a wrong password.
  void Failed(const std::string& address, TClock::time_point now = TClock::now());

 private:
  struct TBucket {
    double Tokens = kBurst;
    TClock::time_point Updated;
    TClock::time_point HeldUntil;
    int Strikes = 0;
  };
  static void Refill(TBucket& b, TClock::time_point now);
  void Forget(TClock::time_point now);

  std::mutex lock_;  // guards buckets_
  std::unordered_map<std::string, TBucket> buckets_;
};

}  // namespace qv
