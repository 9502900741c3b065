#include "processor/Passwords.h"

#include <sodium.h>

#include <openssl/crypto.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qv {
namespace {

constexpr unsigned long long kOpsLimit = 2;
constexpr std::size_t kMemLimit = 19u * 1024u * 1024u;
constexpr const char kPrefix[] = "$argon2id$";

// Counts the hashes under way; at most one per core.
class THashSlots {
 public:
  THashSlots() : free_(std::max(1u, std::thread::hardware_concurrency())) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  }
  void Enter() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void Leave() {
    { std::lock_guard<std::mutex> lock(m_); ++free_; }
    cv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  unsigned free_;
};

THashSlots& Slots() {
  static THashSlots slots;
  return slots;
}

struct TSlot {
  TSlot() { Slots().Enter(); }
  ~TSlot() { Slots().Leave(); }
};

}  // namespace

std::string HashPassword(const std::string& password) {
  TSlot slot;
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kOpsLimit, kMemLimit,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw std::runtime_error("Out of memory while hashing a password");
  }
  return out;
}

bool IsLegacyPassword(const std::string& stored) { return stored.rfind(kPrefix, 0) != 0; }

bool VerifyPassword(const std::string& stored, const std::string& password) {
  if (IsLegacyPassword(stored)) {
    return stored.size() == password.size() && CRYPTO_memcmp(stored.data(), password.data(), stored.size()) == 0;
  }
  TSlot slot;
  return crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
}

void SpendVerification(const std::string& password) {
  static const std::string dummy = HashPassword("unknown user placeholder");
  (void)VerifyPassword(dummy, password);
}

}  // namespace qv
