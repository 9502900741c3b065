/*
 * Parses a PROXY header from the bytes received so far. ReadProxyHeader tells the version from its
 * signature, treating a partial signature as Incomplete, and leaves the rest to ReadV1 or ReadV2.
 * Both bound how far they look and return Invalid instead of waiting past their limits. A Complete
 * result gives the header's length, so the caller can pass on what follows. When the header names
 * a TCP source, it also gives that address as text from AddressText.
 */
#include "service/ProxyHeader.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

namespace qv {
namespace {

using TState = TProxyHeader::TState;

constexpr std::string_view kV1Signature = "PROXY ";
// The length is given explicitly because the signature holds a NUL byte, which would end a plain
// literal early.
constexpr std::string_view kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// Compares only as many bytes as both have, so a signature still arriving counts as a match; empty
// bytes match any signature.
bool IsPrefixOf(std::string_view bytes, std::string_view signature) {
  const std::size_t n = std::min(bytes.size(), signature.size());
  return bytes.substr(0, n) == signature.substr(0, n);
}

TProxyHeader Invalid() { return {TState::Invalid, 0, std::nullopt}; }
TProxyHeader Incomplete() { return {TState::Incomplete, 0, std::nullopt}; }

std::string AddressText(int family, const void* bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, bytes, text, sizeof text);
  std::string address = text;
  // An IPv4-mapped IPv6 address stands for its IPv4 address, as a direct peer's does.
  constexpr std::string_view kMapped = "::ffff:";
  if (family == AF_INET6 && address.rfind(kMapped, 0) == 0 && address.find('.') != std::string::npos)
    address.erase(0, kMapped.size());
  return address;
}

// A canonical address of the family: inet_pton refuses leading zeros in IPv4 parts.
bool ReadAddress(std::string_view text, int family, std::array<unsigned char, 16>& bytes) {
  // 39 is the length of a full eight-group IPv6 text; longer text is refused before the copy that
  // gives inet_pton its terminating NUL.
  if (text.empty() || text.size() > 39) return false;
  return ::inet_pton(family, std::string(text).c_str(), bytes.data()) == 1;
}

// A decimal port from 0 to 65535 without leading zeros.
bool IsPort(std::string_view text) {
  // "0" passes, while "08" and "65536" fail; the five-digit cap keeps the number well inside
  // unsigned.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value <= 65535;
}

// Splits at every single space and keeps empty fields: "a  b" gives "a", "", "b", and the empty
// field then fails as an address or port.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = line.find(' ', start);
    fields.push_back(line.substr(start, space - start));
    if (space == std::string_view::npos) return fields;
    start = space + 1;
  }
}

// "PROXY TCP4|TCP6 source destination sport dport\r\n", or "PROXY UNKNOWN ...\r\n".
TProxyHeader ReadV1(std::string_view bytes) {
  // The CR LF is looked for only within the first kMaxProxyV1Bytes bytes.
  const std::size_t end = bytes.substr(0, kMaxProxyV1Bytes).find("\r\n");
  if (end == std::string_view::npos)
    return bytes.size() >= kMaxProxyV1Bytes || bytes.find('\n') != std::string_view::npos ? Invalid() : Incomplete();
  // The line without "PROXY " and without its CR LF.
  const std::string_view line = bytes.substr(kV1Signature.size(), end - kV1Signature.size());
  // A stray CR or LF before the first CR LF makes the line Invalid.
  if (line.find_first_of("\r\n") != std::string_view::npos) return Invalid();
  const std::vector<std::string_view> fields = Fields(line);
  // UNKNOWN ignores the rest of the line and names no client.
  if (fields[0] == "UNKNOWN") return {TState::Complete, end + 2, std::nullopt};
  if (fields.size() != 5 || (fields[0] != "TCP4" && fields[0] != "TCP6")) return Invalid();
  const int family = fields[0] == "TCP4" ? AF_INET : AF_INET6;
  std::array<unsigned char, 16> source{}, destination{};
  if (!ReadAddress(fields[1], family, source) || !ReadAddress(fields[2], family, destination) ||
      !IsPort(fields[3]) || !IsPort(fields[4])) {
    return Invalid();
  }
  // The length includes the CR LF: a CR found at index 50 gives 52.
  return {TState::Complete, end + 2, AddressText(family, source.data())};
}

// 12 signature bytes, version and command, family and transport, the length of what follows
// (addresses, then TLVs).
TProxyHeader ReadV2(std::string_view bytes) {
  // The fixed part is 16 bytes: the signature, then the version and command byte, the family and
  // transport byte, and two length bytes.
  if (bytes.size() < 16) return Incomplete();
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t version = byte(12) >> 4, command = byte(12) & 0x0F;
  const std::uint8_t family = byte(13) >> 4, transport = byte(13) & 0x0F;
  // Bytes 14 and 15 are the big-endian length of what follows the fixed 16 bytes: 0x00 0x0C gives
  // a length of 28.
  const std::size_t length = 16 + (static_cast<std::size_t>(byte(14)) << 8 | byte(15));
  // Values outside the defined ones are refused, and so is an oversize length, before waiting for
  // the rest of the header.
  if (version != 2 || command > 1 || family > 3 || transport > 2 || length > kMaxProxyV2Bytes) return Invalid();
  if (bytes.size() < length) return Incomplete();
  if (command == 0) return {TState::Complete, length, std::nullopt};  // LOCAL: the balancer itself
  // Address block sizes for the unspecified, IPv4, IPv6 and Unix families; a shorter block is
  // Invalid.
  constexpr std::size_t kAddressBytes[] = {0, 12, 36, 216};
  if (length - 16 < kAddressBytes[family]) return Invalid();
  // Only a stream transport over IPv4 or IPv6 yields an address; the source address comes first
  // after the fixed 16 bytes.
  if (transport != 1 || (family != 1 && family != 2)) return {TState::Complete, length, std::nullopt};
  return {TState::Complete, length, AddressText(family == 1 ? AF_INET : AF_INET6, bytes.data() + 16)};
}

}  // namespace

TProxyHeader ReadProxyHeader(std::string_view bytes) {
  if (bytes.empty()) return Incomplete();
  // A partial signature is Incomplete, so a header that arrives a byte at a time is waited for.
  if (IsPrefixOf(bytes, kV2Signature)) return bytes.size() < kV2Signature.size() ? Incomplete() : ReadV2(bytes);
  if (IsPrefixOf(bytes, kV1Signature)) return bytes.size() < kV1Signature.size() ? Incomplete() : ReadV1(bytes);
  return Invalid();
}

bool LooksLikeProxyHeader(std::string_view bytes) {
  return !bytes.empty() && (IsPrefixOf(bytes, kV1Signature) || IsPrefixOf(bytes, kV2Signature));
}

}  // namespace qv
