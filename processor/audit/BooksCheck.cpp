#include "processor/audit/BooksCheck.h"

#include <cctype>
#include <map>

#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/ops/VoucherKinds.h"

namespace qv::audit {
namespace {

using TFindings = std::vector<TFinding>;

std::string VoucherKey(const ops::TVoucherKind& kind, const std::string& number) {
  std::string key(kind.Code);
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return key + "-" + number;
}

// Runs sql once per voucher kind; each row becomes a finding of kind whose key is the voucher of
// column 0 and whose detail is made from the row.
template <typename Detail>
void PerVoucherKind(db::TTransaction& tr, const char* findingKind, std::string (*sql)(const ops::TVoucherKind&),
                    Detail detail, TFindings& out) {
  for (const ops::TVoucherKind* kind : ops::kVoucherKinds) {
    db::TStatement rows(tr, sql(*kind));
    rows.Open();
    while (rows.Fetch()) out.push_back({findingKind, VoucherKey(*kind, rows.Text(0)), detail(rows)});
  }
}

// --- audit-chain: the first entry whose seq, prevhash or hash is not what the chain demands ---

void CheckChain(db::TTransaction& tr, const std::optional<TChainHead>&, TFindings& out) {
  db::TStatement entries(tr, std::string("select ") + kEntryColumns + " from auditlog order by seq");
  entries.Open();
  TChainHead previous;
  while (entries.Fetch()) {
    const TStoredEntry entry = ReadEntry(entries);
    const std::int64_t expected = previous.Seq + 1;
    std::string problem;
    std::int64_t key = entry.Seq;
    if (entry.Seq != expected) {
      key = expected;
      problem = "entry missing; the next entry is seq " + std::to_string(entry.Seq);
    } else if (entry.PrevHash != previous.Hash) {
      problem = "prevhash " + entry.PrevHash + " is not the hash of the entry before, " + previous.Hash;
    } else if (EntryHash(entry) != entry.Hash) {
      problem = "hash " + entry.Hash + " does not match the entry, which hashes to " + EntryHash(entry);
    }
    if (!problem.empty()) {
      out.push_back({"audit-chain", std::to_string(key), problem});
      return;
    }
    previous = TChainHead{entry.Seq, entry.Hash};
  }
}

// --- audit-head: the chain still holds the head last written to main.log ---

void CheckHead(db::TTransaction& tr, const std::optional<TChainHead>& written, TFindings& out) {
  if (!written) return;
  if (auto problem = CompareHead(tr, *written)) out.push_back({"audit-head", std::to_string(written->Seq), *problem});
}

// --- unbalanced-journal ---

void CheckJournals(db::TTransaction& tr, const std::optional<TChainHead>&, TFindings& out) {
  db::TStatement rows(tr,
                      "select d.voucherno, sum(coalesce(d.debit, 0)), sum(coalesce(d.credit, 0)) from jvdetail d "
                      "where exists (select 1 from jvmaster m where m.voucherno = d.voucherno) "
                      "group by d.voucherno having sum(coalesce(d.debit, 0)) <> sum(coalesce(d.credit, 0)) "
                      "order by d.voucherno");
  rows.Open();
  while (rows.Fetch()) {
    out.push_back({"unbalanced-journal", VoucherKey(ops::kJournalVoucher, rows.Text(0)),
                   "debit " + rows.Text(1) + ", credit " + rows.Text(2)});
  }
}

// --- line-unknown-account ---

std::string UnknownAccountSql(const ops::TVoucherKind& kind) {
  return std::string("select distinct d.voucherno, d.acccode from ") + kind.Detail +
         " d where not exists (select 1 from accmain a where a.acccode = d.acccode) order by 1, 2";
}

void CheckLineAccounts(db::TTransaction& tr, const std::optional<TChainHead>&, TFindings& out) {
  PerVoucherKind(tr, "line-unknown-account", UnknownAccountSql, [](const db::TStatement& r) { return r.Text(1); },
                 out);
}

// --- voucher-without-lines ---

std::string WithoutLinesSql(const ops::TVoucherKind& kind) {
  return std::string("select distinct m.voucherno from ") + kind.Master + " m where not exists (select 1 from " +
         kind.Detail + " d where d.voucherno = m.voucherno) order by 1";
}

void CheckEmptyVouchers(db::TTransaction& tr, const std::optional<TChainHead>&, TFindings& out) {
  PerVoucherKind(tr, "voucher-without-lines", WithoutLinesSql, [](const db::TStatement&) { return std::string(); },
                 out);
}

// --- duplicate-voucher-number ---

std::string DuplicatesSql(const ops::TVoucherKind& kind) {
  return std::string("select voucherno, count(*) from ") + kind.Master +
         " group by voucherno having count(*) > 1 order by 1";
}

void CheckDuplicates(db::TTransaction& tr, const std::optional<TChainHead>&, TFindings& out) {
  PerVoucherKind(tr, "duplicate-voucher-number", DuplicatesSql,
                 [](const db::TStatement& r) { return r.Text(1) + " vouchers"; }, out);
}

// --- orphan-line ---

std::string OrphansSql(const ops::TVoucherKind& kind) {
  return std::string("select d.voucherno, count(*) from ") + kind.Detail + " d where not exists (select 1 from " +
         kind.Master + " m where m.voucherno = d.voucherno) group by d.voucherno order by 1";
}

void CheckOrphans(db::TTransaction& tr, const std::optional<TChainHead>&, TFindings& out) {
  PerVoucherKind(tr, "orphan-line", OrphansSql, [](const db::TStatement& r) { return r.Text(1) + " lines"; }, out);
}

// --- missing-parent ---

// A top-level account names no parent by design (its pcode is no account's id); an account made
// under a parent has a code of the form parent code, "-", number. Such an account whose parent
// id names no account, and any account without a parent id at all, has lost its place in the tree.
void CheckParents(db::TTransaction& tr, const std::optional<TChainHead>&, TFindings& out) {
  db::TStatement rows(tr,
                      "select a.acccode, a.pcode from accmain a where a.pcode is null or "
                      "(a.acccode containing '-' and not exists (select 1 from accmain p where p.id = a.pcode)) "
                      "order by a.orderkey, a.acccode");
  rows.Open();
  while (rows.Fetch()) {
    out.push_back({"missing-parent", rows.Text(0), rows.IsNull(1) ? "no parent id" : "parent id " + rows.Text(1)});
  }
}

struct TCheck {
  void (*Run)(db::TTransaction& tr, const std::optional<TChainHead>& written, TFindings& out);
};

// The checks, in the order their findings are listed.
constexpr TCheck kChecks[] = {
    {CheckChain}, {CheckHead},    {CheckJournals}, {CheckLineAccounts},
    {CheckEmptyVouchers}, {CheckDuplicates}, {CheckOrphans}, {CheckParents},
};

}  // namespace

std::vector<TFinding> CheckBooks(db::TTransaction& tr, const std::optional<TChainHead>& written) {
  TFindings findings;
  for (const TCheck& check : kChecks) check.Run(tr, written, findings);
  return findings;
}

std::string FindingsSummary(const std::vector<TFinding>& findings) {
  if (findings.empty()) return "no findings";
  std::map<std::string, int> counts;
  std::vector<std::string> order;
  for (const TFinding& f : findings) {
    if (counts[f.Kind]++ == 0) order.push_back(f.Kind);
  }
  std::string text = std::to_string(findings.size()) + (findings.size() == 1 ? " finding (" : " findings (");
  for (std::size_t i = 0; i < order.size(); ++i) {
    text += (i ? ", " : "") + order[i] + " " + std::to_string(counts[order[i]]);
  }
  return text + ")";
}

}  // namespace qv::audit
