// Text forms of bytes: lowercase hexadecimal, and the SHA-256 of a text in it (the audit chain's
// hashes, the keys of shared sessions).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

std::string HexText(const unsigned char* bytes, std::size_t size);

// SHA-256 of text as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view text);

}  // namespace qv
