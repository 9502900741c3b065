// TLoginThrottle: logins, counted per client address. Every address has a bucket of kBurst
// tokens, refilled at kRefillPerSecond. A login takes a token when it is let in and gives it back
// when it does not turn out wrong, so an address has at most kBurst logins under way and at most
// kRefillPerSecond wrong ones a second (and its logins, while it gave a wrong one lately, count as
// doubtful). An address whose bucket a wrong login leaves empty is held
// back for a delay that doubles each time it runs dry again (up to kLongestDelay), forgiven once
// its bucket has filled up again. While an address is held back or its bucket is empty, its
// logins are refused at once, without looking at the password. Thread-safe; the table is bounded
// (addresses with full buckets are forgotten first). An IPv6 client counts by its /64 network (one
// site's, which can pick any address within it), an IPv4-mapped address as its IPv4 address.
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

  // The bucket an address counts in: "a.b.c.d" for IPv4 (also IPv4-mapped), "p:q:r:s::/64" for
  // IPv6; any other text as it is.
  static std::string CountedAs(const std::string& address);

  // Lets a login from address in (taking a token), or refuses it.
  bool Admit(const std::string& address, TClock::time_point now = TClock::now());
  // How the login let in ended: wrong (an unknown user or a wrong password), or anything else.
  void Failed(const std::string& address, TClock::time_point now = TClock::now());
  void Succeeded(const std::string& address, TClock::time_point now = TClock::now());
  // Whether logins from address are refused now (held back, or its bucket empty).
  bool HeldBack(const std::string& address, TClock::time_point now = TClock::now());
  // Whether address is held back for its wrong logins now.
  bool Holding(const std::string& address, TClock::time_point now = TClock::now());
  // Whether address gave a wrong login within kDoubtful.
  bool Doubtful(const std::string& address, TClock::time_point now = TClock::now());
  static constexpr std::chrono::seconds kDoubtful{60};

 private:
  struct TBucket {
    double Tokens = kBurst;
    TClock::time_point Updated;
    TClock::time_point HeldUntil;
    TClock::time_point LastFailure = TClock::time_point::min();
    int Strikes = 0;
  };
  static void Refill(TBucket& b, TClock::time_point now);
  static bool Refuses(const TBucket& b, TClock::time_point now) { return now < b.HeldUntil || b.Tokens < 1; }
  TBucket* Find(const std::string& address, TClock::time_point now);
  void Forget(TClock::time_point now);

  std::mutex lock_;  // guards buckets_
  std::unordered_map<std::string, TBucket> buckets_;
};

}  // namespace qv
