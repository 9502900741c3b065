// Reading "/GetAuditTrail" and "/CheckBooks" replies in tests: the entries and findings as plain
// records, the changes of an entry as the XML text of its <change> elements.
#pragma once
#include <ostream>
#include <string>
#include <vector>

namespace qv::test {

struct TTrailEntry {
  std::string Seq, At, UserId, UserName, Address, Operation, Entity, EntityKey;
  std::string Changes;  // the <change> elements as the reply wrote them
  std::string Hash;
};

struct TTrailPage {
  std::vector<TTrailEntry> Entries;
  std::string More;
};

// Throws std::runtime_error when the reply is not a successful GetAuditTrailReply.
TTrailPage ParseAuditTrail(const std::string& reply);

struct TBookFinding {
  std::string Kind, Key, Detail;
  bool operator==(const TBookFinding&) const = default;
};
inline void PrintTo(const TBookFinding& f, std::ostream* out) { *out << f.Kind << " " << f.Key << " (" << f.Detail << ")"; }

struct TBooksCheck {
  std::string Ok;
  std::string CheckedAt;
  std::vector<TBookFinding> Findings;
};

// Throws std::runtime_error when the reply is not a successful CheckBooksReply.
TBooksCheck ParseBooksCheck(const std::string& reply);

}  // namespace qv::test
