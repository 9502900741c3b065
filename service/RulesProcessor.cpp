#include "service/RulesProcessor.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

namespace qv {
namespace {

constexpr std::size_t kLineBuffer = 1000;  // bytes of the line buffer, the terminator included

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Text-mode reading: CR LF becomes LF.
std::string WithoutCarriageReturns(const std::string& content) {
  std::string out;
  out.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    // A lone CR, or a CR at the very end of the content, is kept and ends up in the line text.
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    out += content[i];
  }
  return out;
}

// The lines as a fixed line buffer reads them: at most 999 characters, or up to and including
// the line end; the line end and anything after a NUL byte are dropped.
std::vector<std::string> BufferLines(const std::string& content) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < content.size()) {
    // A line longer than 999 characters is cut, and its rest is read as the next line; e.g. 1500
    // characters without a newline give lines of 999 and 501, each classified by its own start.
    std::size_t take = std::min(kLineBuffer - 1, content.size() - pos);
    std::size_t nl = content.find('\n', pos);
    if (nl != std::string::npos && nl - pos < take) take = nl - pos + 1;
    std::string line = content.substr(pos, take);
    pos += take;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // Text after a NUL byte is dropped, but the line still counts.
    if (auto nul = line.find('\0'); nul != std::string::npos) line.resize(nul);
    lines.push_back(std::move(line));
  }
  return lines;
}

// A scanf-style reader over one line: a blank in the format skips any blanks, %s reads a
// non-empty run of non-blanks, %d a decimal integer.
class TScanner {
 public:
  explicit TScanner(std::string_view text) : text_(text) {}
  void Skip(std::size_t n) { pos_ = std::min(text_.size(), pos_ + n); }
  void SkipBlanks() {
    while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
  }
  std::optional<std::string> Word() {
    SkipBlanks();
    std::size_t start = pos_;
    while (pos_ < text_.size() && !IsBlank(text_[pos_])) ++pos_;
    if (pos_ == start) return std::nullopt;
    return std::string(text_.substr(start, pos_ - start));
  }
  // Accepts an optional sign, so "+12" reads 12 and "-3" reads -3; no digits or a value outside
  // int gives nullopt, and reading stops at the first non-digit.
  std::optional<int> Integer() {
    SkipBlanks();
    std::size_t start = pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    std::string_view digits = text_.substr(start, pos_ - start);
    // std::from_chars does not accept a leading '+', so it is removed first.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Arguments of the keyword lines: "<KEY> %s", "<KEY> %s %d" and "<KEY> %s %s".
std::optional<std::string> OneWord(std::string_view line, std::string_view key) {
  TScanner s(line);
  s.Skip(key.size());
  return s.Word();
}

std::optional<std::string> WordAndInteger(std::string_view line, std::string_view key) {
  TScanner s(line);
  s.Skip(key.size());
  auto word = s.Word();
  if (!word) return std::nullopt;
  auto number = s.Integer();
  if (!number) return std::nullopt;
  return *word + "=" + std::to_string(*number);
}

std::optional<std::string> TwoWords(std::string_view line, std::string_view key) {
  TScanner s(line);
  s.Skip(key.size());
  auto first = s.Word();
  if (!first) return std::nullopt;
  auto second = s.Word();
  if (!second) return std::nullopt;
  return *first + "=" + *second;
}

using TReader = std::optional<std::string> (*)(std::string_view, std::string_view);

struct TKeyword {
  std::string_view Key;
  TReader Read;
  // A member pointer, so each table row names the TRuleSet list its keyword fills.
  std::vector<std::string> TRuleSet::*List;
};

// In the order of classification; POLICY is handled before these.
const TKeyword kKeywords[] = {
    {"DELAY", WordAndInteger, &TRuleSet::DelayRules},
    {"REJECT", OneWord, &TRuleSet::RejectList},
    {"ACCEPT", OneWord, &TRuleSet::AcceptList},
    {"LIMITMAX", WordAndInteger, &TRuleSet::LimitMaxRules},
    {"ROUTE", TwoWords, &TRuleSet::RouteRules},
    {"LOADBALANCERANDAM", TwoWords, &TRuleSet::LoadBalanceRules},
};

void ClassifyLine(const std::string& line, TRuleSet& rules) {
  if (StartsWith(line, "POLICY")) {
    // characters 8 to 13: the six after "POLICY" and one separator, as they stand
    rules.Policy = line.size() > 7 ? line.substr(7, 6) : std::string();
    return;
  }
  for (const TKeyword& k : kKeywords) {
    if (!StartsWith(line, k.Key)) continue;
    // Only the first matching keyword is tried; a line whose arguments fail to read still ends the
    // search, and a line matching no keyword is ignored.
    if (auto entry = k.Read(line, k.Key)) (rules.*k.List).push_back(std::move(*entry));
    return;
  }
}

// A decimal number of digits only (no sign, no blanks), small enough to hold.
std::optional<std::uint32_t> PlainNumber(std::string_view text) {
  // At most nine digits keeps the value below 10^9, well within 32 bits; leading zeros are
  // allowed, so "0255" reads 255.
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

std::vector<std::string_view> DottedParts(std::string_view address) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = address.find('.', start);
    // "1.2..3" gives the parts "1", "2", "" and "3"; an empty part later fails PlainNumber.
    parts.push_back(address.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A dotted IPv4 address as a 32-bit number: four decimal parts of 0 to 255.
std::optional<std::uint32_t> IPv4Number(std::string_view address) {
  auto parts = DottedParts(address);
  if (parts.size() != 4) return std::nullopt;
  std::uint32_t value = 0;
  for (std::string_view part : parts) {
    auto n = PlainNumber(part);
    if (!n || *n > 255) return std::nullopt;
    value = (value << 8) | *n;
  }
  return value;
}

struct TNetwork {
  std::uint32_t Address;
  std::uint32_t Prefix;
};

std::optional<TNetwork> ReadNetwork(std::string_view pattern) {
  std::size_t slash = pattern.find('/');
  auto address = IPv4Number(pattern.substr(0, slash));
  auto prefix = PlainNumber(pattern.substr(slash + 1));
  if (!address || !prefix) return std::nullopt;
  return TNetwork{*address, std::min<std::uint32_t>(*prefix, 32)};
}

struct TRange {
  std::string_view Address;  // the address before "-"
  std::uint32_t First;
  std::uint32_t Last;
};

std::optional<TRange> ReadRange(std::string_view pattern) {
  std::size_t dash = pattern.find('-');
  std::string_view address = pattern.substr(0, dash);
  auto last = PlainNumber(pattern.substr(dash + 1));
  if (!IPv4Number(address) || !last) return std::nullopt;
  // IPv4Number has confirmed four numeric parts, so index 3 exists and reads.
  auto first = PlainNumber(DottedParts(address)[3]);
  return TRange{address, *first, *last};
}

// Prefix 0 matches every address, also an IPv6 client's (which a load balancer can name).
bool NetworkMatches(const TNetwork& net, std::string_view address) {
  if (net.Prefix == 0) return true;
  auto client = IPv4Number(address);
  if (!client) return false;
  // E.g. prefix 24 gives the mask 0xFFFFFF00; prefix 32 is set directly, because shifting a 32-bit
  // value by 32 is undefined.
  std::uint32_t mask = net.Prefix >= 32 ? 0xffffffffu : ~(0xffffffffu >> net.Prefix);
  return (*client & mask) == (net.Address & mask);
}

bool RangeMatches(const TRange& range, std::string_view address) {
  auto client = DottedParts(address);
  auto own = DottedParts(range.Address);
  if (client.size() != 4) return false;
  // The first three parts are compared as text, so "010" does not equal "10"; only the last part
  // is compared as a number.
  for (int i = 0; i < 3; ++i)
    if (client[i] != own[i]) return false;
  auto last = PlainNumber(client[3]);
  return last && *last >= range.First && *last <= range.Last;
}

bool AnyMatches(const std::vector<std::string>& patterns, const std::string& address) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return PatternMatches(p, address); });
}

}  // namespace

bool PatternMatches(const std::string& pattern, const std::string& address) {
  // A pattern holding both '/' and '-' is read as a network.
  if (pattern.find('/') != std::string::npos) {
    auto net = ReadNetwork(pattern);
    return net && NetworkMatches(*net, address);
  }
  if (pattern.find('-') != std::string::npos) {
    auto range = ReadRange(pattern);
    return range && RangeMatches(*range, address);
  }
  // Any other pattern matches by exact text, so an IPv6 address must be written exactly as the
  // peer's address reads.
  return pattern == "0.0.0.0" || pattern == address;
}

bool IsValidPattern(const std::string& pattern) {
  // A pattern without '/' or '-' is never invalid, because it is compared as plain text.
  if (pattern.find('/') != std::string::npos) return ReadNetwork(pattern).has_value();
  if (pattern.find('-') != std::string::npos) return ReadRange(pattern).has_value();
  return true;
}

std::string JudgedAddress(const std::string& address) {
  if (address.find(':') == std::string::npos) return address;
  in6_addr bytes{};
  if (::inet_pton(AF_INET6, address.c_str(), &bytes) != 1 || !IN6_IS_ADDR_V4MAPPED(&bytes)) return address;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, bytes.s6_addr + 12, text, sizeof text);
  return text;
}

bool TRuleSet::IsRejected(const std::string& address) const {
  return AnyMatches(RejectList, JudgedAddress(address));
}
bool TRuleSet::IsAccepted(const std::string& address) const {
  return AnyMatches(AcceptList, JudgedAddress(address));
}

TRuleSet ParseRules(const std::string& content, const std::string& policy) {
  TRuleSet rules;
  // The previous policy stays unless the file has a POLICY line; when there are several, the last
  // one wins.
  rules.Policy = policy;
  for (const std::string& line : BufferLines(WithoutCarriageReturns(content))) ClassifyLine(line, rules);
  // Only the reject and delay lists are sorted; the other lists keep file order. Matching checks
  // every entry, so order does not change its result.
  std::sort(rules.RejectList.begin(), rules.RejectList.end());
  std::sort(rules.DelayRules.begin(), rules.DelayRules.end());
  return rules;
}

bool JudgeConnection(const TRuleSet& rules, const std::string& peer, const TLogLine& log) {
  const std::string address = JudgedAddress(peer);
  // Under "REJECT" an address needs an accept match and no reject match; under any other policy,
  // the empty one included, addresses are admitted unless rejected, and an accept match overrides
  // a reject.
  if (rules.Policy == "REJECT") {
    if (!rules.IsAccepted(address)) {
      log(address + " Rejecting as per default policy.");
      return false;
    }
    log(address + " Accepted as per rules.");
    if (rules.IsRejected(address)) {
      log(address + " Rejecting as per rules.");
      return false;
    }
    return true;
  }
  if (!rules.IsRejected(address)) return true;
  if (rules.IsAccepted(address)) {
    log(" " + address + " Accepted as per rules.");
    return true;
  }
  log(address + " Rejecting as per rules.");
  return false;
}

TRulesProcessor::TRulesProcessor(std::string fileName, TLogLine log)
    : fileName_(std::move(fileName)), log_(std::move(log)), current_(std::make_shared<TRuleSet>()) {
  // An empty callback is replaced by one that does nothing, so log_ can always be called.
  if (!log_) log_ = [](const std::string&) {};
}

std::shared_ptr<const TRuleSet> TRulesProcessor::Current() const {
  std::lock_guard<std::mutex> hold(swapLock_);
  return current_;
}

bool TRulesProcessor::Load() {
  std::lock_guard<std::mutex> loading(loadLock_);
  // The policy carried into the new set is read under loadLock_, so one load starts from the
  // result of the load before it.
  const std::string policy = Current()->Policy;

  std::ifstream in(fileName_, std::ios::binary);
  // A missing or unreadable file parses as empty content: all lists are emptied, only the policy
  // is kept, and false is returned.
  bool opened = static_cast<bool>(in);
  std::string content;
  if (opened) {
    std::ostringstream text;
    text << in.rdbuf();
    content = text.str();
  }
  auto rules = std::make_shared<TRuleSet>(ParseRules(content, policy));

  // Invalid patterns are logged but kept; PatternMatches returns false for them.
  for (const auto* list : {&rules->RejectList, &rules->AcceptList})
    for (const std::string& pattern : *list)
      if (!IsValidPattern(pattern)) log_("Ignoring invalid rule pattern: " + pattern);

  // Only the pointer swap holds swapLock_, so Current never waits on file reading or parsing.
  std::lock_guard<std::mutex> swapping(swapLock_);
  current_ = std::move(rules);
  return opened;
}

}  // namespace qv
