// TChainKey: the secret the audit chain's entries are sealed with. From the entry that begins the
// keyed part of the chain (AuditChain.h) on, an entry's hash is the HMAC-SHA-256 of its text under
// this key, so whoever can write the database but does not hold the key cannot make entries that
// check. The key lives outside the database, in a file of the service account; the service reads
// it at start and keeps it with the database's attachment pool (TAttachmentPool::Shared), so
// every part of the service that seals or checks the chain uses the same one.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qv::audit {

class TChainKey {
 public:
  static constexpr std::size_t kBytes = 32;

  TChainKey() = default;
  // bytes: the raw key, kBytes long; throws std::invalid_argument otherwise.
  explicit TChainKey(std::string bytes);

  bool Held() const { return key_.has_value(); }
  // HMAC-SHA-256 of text under the key, 64 lowercase hexadecimal digits; throws std::logic_error
  // without a key.
  std::string Seal(std::string_view text) const;
  // What names the key without giving it away: the first 16 digits of the seal of a fixed text.
  // Recorded with the chain, so a service holding another key refuses to seal into it.
  std::string Id() const;

 private:
  std::optional<std::string> key_;
};

// A new random key (kBytes from the system's random source).
std::string NewChainKeyBytes();

// The key's text form in a key file (hexadecimal, one line) and back; nullopt for text that is no
// key.
std::string KeyFileText(const std::string& bytes);
std::optional<std::string> KeyFromFileText(std::string_view text);

}  // namespace qv::audit
