/*
 * Holds the audit key and seals text with HMAC-SHA-256 under it. It also converts a key between
 * raw bytes, fresh random bytes and the one-line hexadecimal form of a key file. The constructor
 * checks the length once, so Seal and Id can rely on key_ being exactly kBytes whenever it is
 * present. KeyFromFileText returns raw bytes, which the caller then passes to the constructor.
 */
#include "processor/audit/ChainKey.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "processor/Digest.h"

namespace qv::audit {
namespace {

constexpr std::string_view kIdText = "quorvane audit key id";

// Returns -1 for any character that is not a hexadecimal digit in either case, so KeyFromFileText
// can reject the text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

TChainKey::TChainKey(std::string bytes) {
  if (bytes.size() != kBytes) throw std::invalid_argument("An audit key has " + std::to_string(kBytes) + " bytes");
  key_ = std::move(bytes);
}

std::string TChainKey::Seal(std::string_view text) const {
  if (!key_) throw std::logic_error("No audit key is held");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key_->data(), static_cast<int>(key_->size()),
            reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &size)) {
    throw std::runtime_error("HMAC-SHA-256 is not available");
  }
  return HexText(digest, size);
}

// Seals a fixed text, so the id stays the same for one key and differs between keys; 16 digits are
// 64 bits of the seal.
std::string TChainKey::Id() const { return Seal(kIdText).substr(0, 16); }

std::string NewChainKeyBytes() {
  std::string bytes(TChainKey::kBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("The random source failed");
  }
  return bytes;
}

std::string KeyFileText(const std::string& bytes) {
  return HexText(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) + "\n";
}

std::optional<std::string> KeyFromFileText(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  if (text.size() != TChainKey::kBytes * 2) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = HexValue(text[i]), low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Two digits make one byte: "a3" gives 10*16+3 = 163.
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

}  // namespace qv::audit
