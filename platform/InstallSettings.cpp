/*
 * Reads and writes quorvane.conf through one table, Keys(), that pairs each key with a parser into
 * a TInstallSettings field and a formatter back out of it. LoadInstallSettings passes each line to
 * ApplyLine, which trims it, splits it at the first '=' and runs the matching row's Read.
 * SaveInstallSettings walks the same rows, so the file lists keys in table order. A bad value
 * throws std::runtime_error naming the file, the value and the key. TBadValues decides whether
 * that error ends the load or leaves the field as it was.
 */
#include "platform/InstallSettings.h"

#include <arpa/inet.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/AddressRanges.h"
#include "platform/Files.h"
#include "platform/SystemError.h"

namespace qv {
namespace {

const char* const kFileName = "quorvane.conf";

// CR is among the stripped characters because the file is read in binary mode, so a CRLF line
// keeps its CR until here.
std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n";
  auto first = s.find_first_not_of(ws);
  if (first == std::string::npos) return {};
  auto last = s.find_last_not_of(ws);
  return s.substr(first, last - first + 1);
}

// Only digits filling the whole value with a result above zero pass: "30" gives 30, while "", "0",
// "30s", " 30" or a number beyond T's range throw; for unsigned T a minus sign already fails to
// parse.
template <typename T>
T ParsePositive(const std::string& key, const std::string& value) {
  T result{};
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), result);
  if (ec != std::errc() || end != value.data() + value.size() || result <= 0) {
    throw std::runtime_error(std::string(kFileName) + ": '" + value + "' is not a valid value for " + key);
  }
  return result;
}

// Hours as a decimal number (fractions allowed), from 0 up to ten years.
double ParseHours(const std::string& key, const std::string& value) {
  double result = -1;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), result);
  // The test is negated so that a parsed NaN, which fails every comparison, is refused too. 87600
  // is 24 × 365 × 10, so "1.5" passes and "87600.5" throws.
  if (ec != std::errc() || end != value.data() + value.size() || !(result >= 0 && result <= 87600)) {
    throw std::runtime_error(std::string(kFileName) + ": '" + value + "' is not a valid value for " + key);
  }
  return result;
}

// Minutes as a whole number from 0 (none) up to a year.
int ParseMinutes(const std::string& key, const std::string& value) {
  int result = -1;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), result);
  // 525600 is 60 × 24 × 365: "0" passes, while "-1" and "525601" throw.
  if (ec != std::errc() || end != value.data() + value.size() || result < 0 || result > 525600) {
    throw std::runtime_error(std::string(kFileName) + ": '" + value + "' is not a valid value for " + key);
  }
  return result;
}

// Uses the stream's default six significant digits: 24 gives "24", 1.2345678 gives "1.23457",
// which a later load reads back.
std::string HoursText(double hours) {
  std::ostringstream text;
  text << hours;
  return text.str();
}

// Empty (off) or an address and port the service can listen on.
std::string ParseMetricsAddress(const std::string& key, const std::string& value) {
  // An empty value skips the check; any other must satisfy ParseEndpoint, so "[::1]:9188" passes
  // and "localhost:9188" throws.
  if (!value.empty() && !ParseEndpoint(value)) {
    throw std::runtime_error(std::string(kFileName) + ": '" + value + "' is not a valid value for " + key +
                             " (an IP address and a port, e.g. 127.0.0.1:9188)");
  }
  return value;
}

// Empty or a list of addresses and networks, IPv4 and IPv6.
std::string ParseAddressList(const std::string& key, const std::string& value) {
  if (!TAddressRanges::Parse(value)) {
    throw std::runtime_error(std::string(kFileName) + ": '" + value + "' is not a valid value for " + key +
                             " (IP addresses and networks, e.g. 10.0.0.5, 10.0.1.0/24, fd00::/64)");
  }
  return value;
}

// Only the exact lowercase words count; "On", "yes" or "1" throw.
bool ParseSwitch(const std::string& key, const std::string& value) {
  if (value == "on") return true;
  if (value == "off") return false;
  throw std::runtime_error(std::string(kFileName) + ": '" + value + "' is not a valid value for " + key + " (on or off)");
}

// One row per key: how a value is read into the settings and how it is written back. An optional
// key is written only when it has a value.
struct TKeyRow {
  const char* Key;
  std::function<void(TInstallSettings&, const std::string&)> Read;
  std::function<std::string(const TInstallSettings&)> Write;
  // Set on rows whose empty written value is left out of the file, so a later load keeps the
  // field's default.
  bool Optional = false;
};

const std::vector<TKeyRow>& Keys() {
  // Built once, on first call. Each Read assigns only after its parser returns, so a throwing
  // value leaves the field unchanged. session_idle_minutes writes 0 as empty, so that optional row
  // is then omitted.
  static const std::vector<TKeyRow> rows = {
      {"default_management_password",
       [](TInstallSettings& s, const std::string& v) { s.DefaultManagementPassword = v; },
       [](const TInstallSettings& s) { return s.DefaultManagementPassword; }},
      {"product_page", [](TInstallSettings& s, const std::string& v) { s.ProductPage = v; },
       [](const TInstallSettings& s) { return s.ProductPage; }},
      {"connection_timeout_seconds",
       [](TInstallSettings& s, const std::string& v) {
         s.ConnectionTimeoutSeconds = ParsePositive<int>("connection_timeout_seconds", v);
       },
       [](const TInstallSettings& s) { return std::to_string(s.ConnectionTimeoutSeconds); }},
      {"max_request_bytes",
       [](TInstallSettings& s, const std::string& v) {
         s.MaxRequestBytes = ParsePositive<std::size_t>("max_request_bytes", v);
       },
       [](const TInstallSettings& s) { return std::to_string(s.MaxRequestBytes); }},
      {"request_bytes_in_flight",
       [](TInstallSettings& s, const std::string& v) {
         s.RequestBytesInFlight = ParsePositive<std::size_t>("request_bytes_in_flight", v);
       },
       [](const TInstallSettings& s) { return std::to_string(s.RequestBytesInFlight); }},
      {"database_pool_size",
       [](TInstallSettings& s, const std::string& v) {
         s.DatabasePoolSize = ParsePositive<int>("database_pool_size", v);
       },
       [](const TInstallSettings& s) { return std::to_string(s.DatabasePoolSize); }},
      {"engine_sort_memory_bytes",
       [](TInstallSettings& s, const std::string& v) {
         s.EngineSortMemoryBytes = ParsePositive<std::size_t>("engine_sort_memory_bytes", v);
       },
       [](const TInstallSettings& s) { return std::to_string(s.EngineSortMemoryBytes); }},
      {"backup_every_hours",
       [](TInstallSettings& s, const std::string& v) { s.BackupEveryHours = ParseHours("backup_every_hours", v); },
       [](const TInstallSettings& s) { return HoursText(s.BackupEveryHours); }},
      {"backup_keep",
       [](TInstallSettings& s, const std::string& v) { s.BackupKeep = ParsePositive<int>("backup_keep", v); },
       [](const TInstallSettings& s) { return std::to_string(s.BackupKeep); }},
      {"backup_copy_to", [](TInstallSettings& s, const std::string& v) { s.BackupCopyTo = v; },
       [](const TInstallSettings& s) { return s.BackupCopyTo; }},
      {"metrics_address",
       [](TInstallSettings& s, const std::string& v) { s.MetricsAddress = ParseMetricsAddress("metrics_address", v); },
       [](const TInstallSettings& s) { return s.MetricsAddress; }},
      {"metrics_allow",
       [](TInstallSettings& s, const std::string& v) { s.MetricsAllow = ParseAddressList("metrics_allow", v); },
       [](const TInstallSettings& s) { return s.MetricsAllow; }, true},
      {"ec_cert", [](TInstallSettings& s, const std::string& v) { s.EcCertFile = v; },
       [](const TInstallSettings& s) { return s.EcCertFile; }},
      {"ec_key", [](TInstallSettings& s, const std::string& v) { s.EcKeyFile = v; },
       [](const TInstallSettings& s) { return s.EcKeyFile; }},
      {"database", [](TInstallSettings& s, const std::string& v) { s.Database = v; },
       [](const TInstallSettings& s) { return s.Database; }, true},
      {"database_user", [](TInstallSettings& s, const std::string& v) { s.DatabaseUser = v; },
       [](const TInstallSettings& s) { return s.DatabaseUser; }, true},
      {"database_password", [](TInstallSettings& s, const std::string& v) { s.DatabasePassword = v; },
       [](const TInstallSettings& s) { return s.DatabasePassword; }, true},
      {"trusted_proxies",
       [](TInstallSettings& s, const std::string& v) { s.TrustedProxies = ParseAddressList("trusted_proxies", v); },
       [](const TInstallSettings& s) { return s.TrustedProxies; }},
      {"session_idle_minutes",
       [](TInstallSettings& s, const std::string& v) { s.SessionIdleMinutes = ParseMinutes("session_idle_minutes", v); },
       [](const TInstallSettings& s) { return s.SessionIdleMinutes ? std::to_string(s.SessionIdleMinutes) : std::string(); },
       true},
      {"audit_key", [](TInstallSettings& s, const std::string& v) { s.AuditKeyFile = v; },
       [](const TInstallSettings& s) { return s.AuditKeyFile; }},
      {"web_client", [](TInstallSettings& s, const std::string& v) { s.WebClient = ParseSwitch("web_client", v); },
       [](const TInstallSettings& s) { return std::string(s.WebClient ? "on" : "off"); }},
  };
  return rows;
}

// Blank lines, lines starting with '#' and lines without '=' are skipped; a later '#' stays in the
// value. "database_password=a=b" sets "a=b". An unknown key is ignored, and a repeated key keeps
// its last value.
void ApplyLine(TInstallSettings& s, const std::string& rawLine, TBadValues bad) {
  std::string line = Trim(rawLine);
  if (line.empty() || line[0] == '#') return;
  auto eq = line.find('=');
  if (eq == std::string::npos) return;
  std::string key = Trim(line.substr(0, eq));
  std::string value = Trim(line.substr(eq + 1));
  for (const auto& row : Keys()) {
    if (key != row.Key) continue;
    try {
      row.Read(s, value);
    } catch (const std::runtime_error&) {
      // Under KeepDefault the field keeps what it held: the struct default or an earlier line's
      // value.
      if (bad == TBadValues::Refuse) throw;
    }
  }
}

}  // namespace

std::optional<TEndpoint> ParseEndpoint(const std::string& text) {
  // The split is at the last ':', so IPv6 colons stay in the address: "[fd00::1]:9188" gives
  // "fd00::1" and 9188. Unbracketed text must be IPv4, so "fd00::1:9188" fails, as do ports "0",
  // "65536" and "".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string address = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  const bool bracketed = address.size() >= 2 && address.front() == '[' && address.back() == ']';
  if (bracketed) address = address.substr(1, address.size() - 2);
  unsigned char bytes[sizeof(in6_addr)];
  const bool valid = bracketed ? ::inet_pton(AF_INET6, address.c_str(), bytes) == 1
                               : ::inet_pton(AF_INET, address.c_str(), bytes) == 1;
  int number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (!valid || port.empty() || ec != std::errc() || end != port.data() + port.size() || number < 1 ||
      number > 65535) {
    return std::nullopt;
  }
  return TEndpoint{address, number};
}

TInstallSettings LoadInstallSettings(const std::filesystem::path& folder, TBadValues bad) {
  TInstallSettings s;
  const auto file = folder / kFileName;
  std::error_code ec;
  // Only a file surely absent gives defaults; if the check itself fails, the open below reports
  // the error with its reason.
  if (!std::filesystem::exists(file, ec) && !ec) return s;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string() + ": " + std::strerror(errno));
  std::string line;
  while (std::getline(in, line)) ApplyLine(s, line, bad);
  return s;
}

void SaveInstallSettings(const std::filesystem::path& folder, const TInstallSettings& s) {
  std::ostringstream text;
  text << "# Quorvane installation settings, read by QuorvaneService and QuorvaneDesktop.\n";
  for (const auto& row : Keys()) {
    const std::string value = row.Write(s);
    // Non-optional keys are written even when empty, as "key=".
    if (!row.Optional || !value.empty()) text << row.Key << '=' << value << '\n';
  }
  const std::string content = text.str();

  const auto file = folder / kFileName;
  try {
    // 0600 because the file holds passwords; ReplaceFile leaves the old file whole when a step
    // fails.
    os::ReplaceFile(file, content, 0600);
  } catch (const os::TSystemError& e) {
    throw std::runtime_error("cannot write " + file.string() + ": " + e.what());
  }
}

}  // namespace qv
