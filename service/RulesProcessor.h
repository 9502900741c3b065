// TRulesProcessor: the connection rules of the application port, read from rules.txt.
// Lines are classified by their beginning (POLICY, DELAY, REJECT, ACCEPT, LIMITMAX, ROUTE,
// LOADBALANCERANDAM); only the policy and the REJECT / ACCEPT patterns take part in judging, the
// other entries are read and kept. A load builds a complete new rule set aside and swaps it in, so
// a judging sees either the whole old set or the whole new one and never waits for a load.
//
// Patterns: "a.b.c.d/N" (network, N above 32 counts as 32, 0 matches all), "a.b.c.d-e" (range of
// the last part, the first three parts compared as text), or a single address compared as text,
// "0.0.0.0" matching every address. A network or range pattern whose numbers are not numbers never
// matches; the load logs it once. An IPv4-mapped IPv6 address (::ffff:a.b.c.d, which a load
// balancer may name) is judged, and logged, as the IPv4 address it stands for.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv {

using TLogLine = std::function<void(const std::string& message)>;

struct TRuleSet {
  std::string Policy;                          // "REJECT" means reject by default
  std::vector<std::string> DelayRules;         // "address=number", sorted
  std::vector<std::string> RejectList;         // patterns, sorted
  std::vector<std::string> AcceptList;         // patterns, in file order
  std::vector<std::string> LimitMaxRules;      // "address=number"
  std::vector<std::string> RouteRules;         // "address=target"
  std::vector<std::string> LoadBalanceRules;   // "address=target"

  bool IsRejected(const std::string& address) const;
  bool IsAccepted(const std::string& address) const;
};

// Reads the content of a rules file into a new set whose Policy starts as policy (a file without
// a POLICY line keeps it). Lines are cut like a 1000-byte line buffer cuts them: a line longer
// than 999 characters is read as several lines.
TRuleSet ParseRules(const std::string& content, const std::string& policy);

// Whether pattern (any of the three forms) matches the dotted IPv4 address.
bool PatternMatches(const std::string& pattern, const std::string& address);
// False for a network or range pattern whose address or numbers cannot be read.
bool IsValidPattern(const std::string& pattern);

// The address the rules judge: an IPv4-mapped IPv6 address, in any spelling, in its dotted IPv4
// form; every other text as it is.
std::string JudgedAddress(const std::string& address);

// Judges one new connection from address by the set, writing the decisions through log.
// Returns true when the connection may be served, false when it is to be closed.
bool JudgeConnection(const TRuleSet& rules, const std::string& address, const TLogLine& log);

class TRulesProcessor {
 public:
  // An object with empty lists and an empty policy. log receives the lines of judging and of
  // invalid patterns found by Load.
  TRulesProcessor(std::string fileName, TLogLine log);

  const std::string& FileName() const { return fileName_; }

  // Rebuilds the lists from the file; the policy changes only by a POLICY line. Returns false
  // when the file cannot be opened (the lists are then empty).
  bool Load();

  // The rule set in force now; it stays valid and unchanged while the caller holds it.
  std::shared_ptr<const TRuleSet> Current() const;

  bool IsRejected(const std::string& address) const { return Current()->IsRejected(address); }
  bool IsAccepted(const std::string& address) const { return Current()->IsAccepted(address); }
  bool Judge(const std::string& address) const { return JudgeConnection(*Current(), address, log_); }

 private:
  std::string fileName_;
  TLogLine log_;
  std::mutex loadLock_;           // one load at a time
  mutable std::mutex swapLock_;   // guards only the pointer below
  std::shared_ptr<const TRuleSet> current_;
};

}  // namespace qv
