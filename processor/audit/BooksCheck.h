// The books check: things in the database a bookkeeper must fix, found without changing anything.
// Each kind of finding is one check of a table (BooksCheck.cpp); a finding names its kind, the
// thing it is about (a voucher as kind code "-" number, an account code, an audit seq) and the
// figures that show it.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "processor/audit/AuditChain.h"

namespace qv::db { class TTransaction; }

namespace qv::audit {

struct TFinding {
  std::string Kind;
  std::string Key;
  std::string Detail;
  bool operator==(const TFinding&) const = default;
};

// The entity of an administrator's acknowledgement of audit findings (AuditFindings.h): its
// changes name the reason, the findings acknowledged ("kind key" joined by kFindingSeparator)
// and the seq of the head it saw ("through").
inline constexpr const char* kAcknowledgementEntity = "auditfinding";
inline constexpr const char* kFindingSeparator = "; ";

class TChainKey;

// Every finding in tr's view of the database, kind after kind. written: the head the chain must
// still hold (IHeadJournal::TrustedHead), compared when given; key: the audit key the keyed part
// of the chain is checked with (nullptr: none held).
// The trail's own findings: "audit-chain" (the first link that does not hold, unless a later
// acknowledgement names it: then the check goes on from that acknowledgement), "audit-head",
// "audit-time" (an entry stamped more than ten minutes before the latest entry before it; not
// for outside changes, whose time is another program's clock) and "outside-change" (one per
// entry of a change made around the service, keyed by "<table>:<row>"); the last two until an
// acknowledgement that saw them.
std::vector<TFinding> CheckBooks(db::TTransaction& tr, const std::optional<TChainHead>& written,
                                 const TChainKey* key = nullptr);

// Only the trail's own checks (audit-chain, audit-time, outside-change, audit-head).
std::vector<TFinding> CheckTrail(db::TTransaction& tr, const std::optional<TChainHead>& written,
                                 const TChainKey* key = nullptr);

// Whether the finding is one a journal remembers (audit-chain, audit-head).
bool Remembered(const TFinding& finding);
// findings with those of remembered that it lacks (same kind and key), in the order of the kinds.
std::vector<TFinding> WithRemembered(std::vector<TFinding> findings, const std::vector<TFinding>& remembered);

// In a few words: "no findings" or "3 findings (audit-chain 1, orphan-line 2)".
std::string FindingsSummary(const std::vector<TFinding>& findings);

}  // namespace qv::audit
