/*
 * Builds the password from 32 random bytes at a time, keeping only bytes below the limit until
 * length characters are collected; length 0 returns the empty text without drawing.
 */
#include "service/RandomPassword.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace qv {

std::string RandomPassword(std::size_t length) {
  static const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // Bytes from 248 up would favour the first characters of the alphabet (256 = 4 * 62 + 8).
  const unsigned limit = 256 - 256 % alphabet.size();
  std::string password;
  while (password.size() < length) {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the random generator failed");
    for (unsigned char b : bytes) {
      // The size check stops mid-batch once length is reached, so leftover bytes of the last draw
      // are discarded.
      if (b < limit && password.size() < length) password += alphabet[b % alphabet.size()];
    }
  }
  return password;
}

}  // namespace qv
