// Shared by the benchmarks that create vouchers: the ten-line debit voucher they all send.
#pragma once
#include <string>
#include <vector>

namespace qv::bench {

inline constexpr int kVoucherLines = 10;

struct TLineValues {
  std::string AccCode, Description, Amount;
};

inline std::vector<TLineValues> TenLines() {
  static const char* kCodes[] = {"1-1", "1-2", "1-3-1", "1-3-2", "1-4", "2-1-1", "2-1-2", "4-1", "5-1", "5-2"};
  std::vector<TLineValues> lines;
  for (int i = 0; i < kVoucherLines; ++i) {
    lines.push_back({kCodes[i], "Line " + std::to_string(i + 1), std::to_string(100 + i) + ".25"});
  }
  return lines;
}

// "/CreateDebitVoucher"'s request for the ten lines in the given session.
inline std::string CreateRequest(const std::string& session) {
  std::string xml = "<CreateDebitVoucher><sessionid>" + session +
                    "</sessionid><date>2026-08-14</date><description>Benchmark voucher</description><details>";
  for (const TLineValues& l : TenLines()) {
    xml += "<detail><acccode>" + l.AccCode + "</acccode><description>" + l.Description + "</description><amount>" +
           l.Amount + "</amount></detail>";
  }
  return xml + "</details></CreateDebitVoucher>";
}

}  // namespace qv::bench
