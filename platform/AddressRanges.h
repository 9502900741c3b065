// TAddressRanges: a list of IP addresses and networks, IPv4 and IPv6, as written in quorvane.conf:
// single addresses ("10.0.0.5", "fd00::7") and networks in CIDR form ("10.0.1.0/24",
// "fd00::/64"), separated by commas and/or blanks. An address matches a network of its own family
// whose first prefix-length bits it shares; an IPv4 address never matches an IPv6 entry.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {

class TAddressRanges {
 public:
  // nullopt when an entry is not an address or a network (a prefix past the family's width, a
  // missing address, anything else). The empty text gives the empty list.
  static std::optional<TAddressRanges> Parse(const std::string& text);

  bool Empty() const { return ranges_.empty(); }
  // Whether the address (dotted IPv4 or IPv6 text) lies in one of the entries; false for text
  // that is no address.
  bool Contains(const std::string& address) const;

 private:
  struct TRange {
    bool V6 = false;
    std::array<std::uint8_t, 16> Bytes{};
    int Prefix = 0;
  };
  std::vector<TRange> ranges_;
};

}  // namespace qv
