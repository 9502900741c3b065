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
};

// Every finding in tr's view of the database, kind after kind. written: the head the chain must
// still hold (IHeadJournal::TrustedHead), compared when given.
std::vector<TFinding> CheckBooks(db::TTransaction& tr, const std::optional<TChainHead>& written);

// In a few words: "no findings" or "3 findings (audit-chain 1, orphan-line 2)".
std::string FindingsSummary(const std::vector<TFinding>& findings);

}  // namespace qv::audit
