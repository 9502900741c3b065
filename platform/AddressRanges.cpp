/*
 * Parses the comma- or blank-separated address list into ranges and answers whether an address is
 * in it. Entries splits the text. ReadAddress turns each address into 16 bytes, with IPv4 using
 * only the first four. Parse adds a prefix length that defaults to the family's full width.
 * Contains then compares an address with every range of its own family through SamePrefix, one bit
 * at a time up to that prefix.
 */
#include "platform/AddressRanges.h"

#include <arpa/inet.h>

#include <charconv>

namespace qv {
namespace {

struct TAddress {
  bool V6 = false;
  std::array<std::uint8_t, 16> Bytes{};
};

std::optional<TAddress> ReadAddress(const std::string& text) {
  TAddress address;
  if (::inet_pton(AF_INET, text.c_str(), address.Bytes.data()) == 1) return address;
  address.V6 = true;
  if (::inet_pton(AF_INET6, text.c_str(), address.Bytes.data()) == 1) return address;
  return std::nullopt;
}

// Compares whole bytes while at least 8 bits remain, then masks the leftover bits of the next
// byte. Example: with 20 bits, two bytes are compared whole, and the third is compared under the
// mask 0xFF << 4, which gives 0xF0.
bool SamePrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, int bits) {
  int i = 0;
  for (; bits >= 8; bits -= 8, ++i)
    if (a[i] != b[i]) return false;
  // Covers prefixes that are multiples of 8, including 0 (match everything) and 128, where i would
  // otherwise index past the array.
  if (bits == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits));
  return (a[i] & mask) == (b[i] & mask);
}

std::vector<std::string> Entries(const std::string& text) {
  std::vector<std::string> entries;
  std::string current;
  // The appended blank acts as a final separator, so the last entry is flushed too. Runs of
  // separators give no empty entries.
  for (const char c : text + ' ') {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!current.empty()) entries.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  return entries;
}

}  // namespace

std::optional<TAddressRanges> TAddressRanges::Parse(const std::string& text) {
  TAddressRanges list;
  for (const std::string& entry : Entries(text)) {
    const auto slash = entry.find('/');
    // Without a slash, substr(0, npos) takes the whole entry as the address.
    const auto address = ReadAddress(entry.substr(0, slash));
    if (!address) return std::nullopt;
    const int width = address->V6 ? 128 : 32;
    int prefix = width;
    if (slash != std::string::npos) {
      const char* first = entry.data() + slash + 1;
      const char* last = entry.data() + entry.size();
      auto [end, ec] = std::from_chars(first, last, prefix);
      if (first == last || ec != std::errc() || end != last || prefix < 0 || prefix > width) return std::nullopt;
    }
    list.ranges_.push_back({address->V6, address->Bytes, prefix});
  }
  return list;
}

bool TAddressRanges::Contains(const std::string& text) const {
  const auto address = ReadAddress(text);
  if (!address) return false;
  for (const TRange& range : ranges_) {
    // A range only matches an address of the same family, so an IPv4 range of prefix 0 never
    // matches an IPv6 address.
    if (range.V6 == address->V6 && SamePrefix(range.Bytes, address->Bytes, range.Prefix)) return true;
  }
  return false;
}

}  // namespace qv
