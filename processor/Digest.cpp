/*
 * Hex-encodes bytes and computes SHA-256 with OpenSSL's one-shot EVP_Digest.
 */
#include "processor/Digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qv {

std::string HexText(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // The high nibble comes first, so the byte 0x3f becomes "3f".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-256 yields 32 bytes, which become 64 digits.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  return HexText(digest, size);
}

}  // namespace qv
