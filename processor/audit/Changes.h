// TChanges: what one change did to one thing, field by field, as the audit trail records it:
// one <change> per field whose value differs, <old> left out when the field came into being,
// <new> left out when it went away, and neither for a secret (a password) that never enters the
// trail. Field names are the names the protocol uses (accname, opendb, date, line1.amount, …).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::audit {

struct TChange {
  std::string Field;
  std::optional<std::string> Old;
  std::optional<std::string> New;
};

// Named values of one thing, in the order they are listed.
using TFields = std::vector<std::pair<std::string, std::string>>;

class TChanges {
 public:
  TChanges& Added(std::string_view field, std::string_view value);
  TChanges& Removed(std::string_view field, std::string_view value);
  // Recorded only when the two values differ.
  TChanges& Changed(std::string_view field, std::string_view before, std::string_view after);
  TChanges& Secret(std::string_view field);
  // Every field of before and after: changed, added (only in after) or removed (only in before),
  // in the order of before, then the fields only after has.
  TChanges& Compare(const TFields& before, const TFields& after);

  bool Empty() const { return items_.empty(); }
  const std::vector<TChange>& Items() const { return items_; }
  // The <change> elements as one XML fragment (UTF-8; markup characters and carriage returns as
  // references, so the values come back exactly).
  std::string Xml() const;

 private:
  std::vector<TChange> items_;
};

}  // namespace qv::audit
