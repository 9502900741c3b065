/*
 * Hashes and checks passwords with libsodium's Argon2id. Every hash and every hashed verification
 * holds one slot of a shared counter for its whole length, so no more run at once than there are
 * hardware threads. A stored value that does not start with "$argon2id$" is treated as clear text
 * and compared through keyed hashes under a key drawn once per process. Each hashed verification,
 * including SpendVerification's, adds to the counter returned by PasswordChecks.
 */
#include "processor/Passwords.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qv {
namespace {

// Argon2id cost of new hashes: two passes over 19 MiB (19,922,944 bytes).
constexpr unsigned long long kOpsLimit = 2;
constexpr std::size_t kMemLimit = 19u * 1024u * 1024u;
constexpr const char kPrefix[] = "$argon2id$";

std::atomic<std::uint64_t> checks{0};

// Counts the hashes under way; at most one per core.
class THashSlots {
 public:
  // hardware_concurrency may report 0, so at least one slot exists; building the first instance
  // also initialises libsodium.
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

// Holds a slot for its scope, so the slot is released even when hashing throws.
struct TSlot {
  TSlot() { Slots().Enter(); }
  ~TSlot() { Slots().Leave(); }
};

// A key drawn once per process: the keyed hashes of clear-text values mean nothing outside it.
struct TClearTextKey {
  TClearTextKey() {
    Slots();  // libsodium initialised
    crypto_generichash_keygen(Key);
  }
  unsigned char Key[crypto_generichash_KEYBYTES];
};

void KeyedHash(const std::string& text, unsigned char (&out)[crypto_generichash_BYTES]) {
  static const TClearTextKey key;
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(text.data()), text.size(), key.Key,
                     sizeof key.Key);
}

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

bool VerifyHash(const std::string& stored, const std::string& password) {
  TSlot slot;
  // Counted before the check, so failed verifications are counted too.
  checks.fetch_add(1, std::memory_order_relaxed);
  return crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
}

bool SameClearText(const std::string& stored, const std::string& password) {
  unsigned char a[crypto_generichash_BYTES];
  unsigned char b[crypto_generichash_BYTES];
  KeyedHash(stored, a);
  KeyedHash(password, b);
  // sodium_memcmp on fixed-size keyed hashes takes the same time whatever the texts' lengths or
  // where they differ.
  return sodium_memcmp(a, b, sizeof a) == 0;
}

bool VerifyPassword(const std::string& stored, const std::string& password) {
  return IsLegacyPassword(stored) ? SameClearText(stored, password) : VerifyHash(stored, password);
}

void SpendVerification(const std::string& password) {
  // Built once on first use; each call then runs a full verification against it, so an unknown
  // user costs as much as a wrong password and is counted in PasswordChecks.
  static const std::string dummy = HashPassword("unknown user placeholder");
  (void)VerifyHash(dummy, password);
}

std::uint64_t PasswordChecks() { return checks.load(std::memory_order_relaxed); }

}  // namespace qv
