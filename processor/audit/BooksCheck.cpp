#include "processor/audit/BooksCheck.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>

#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/ledger/AccountTotals.h"
#include "processor/ops/VoucherKinds.h"

namespace qv::audit {
namespace {

using TFindings = std::vector<TFinding>;
using TWritten = std::optional<TChainHead>;

// The kinds of finding, in the order they are listed.
constexpr const char* kKinds[] = {"audit-chain",           "audit-head",     "unbalanced-journal",
                                  "line-unknown-account",  "voucher-without-lines", "duplicate-voucher-number",
                                  "orphan-line",           "missing-parent",        "stale-totals"};

std::size_t Rank(const std::string& kind) {
  return static_cast<std::size_t>(std::find(std::begin(kKinds), std::end(kKinds), kind) - std::begin(kKinds));
}

std::string VoucherKey(const ops::TVoucherKind& kind, const std::string& number) {
  std::string key(kind.Code);
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return key + "-" + number;
}

bool HasColumn(const ops::TVoucherKind& kind, std::string_view column) {
  return std::any_of(kind.Amounts.begin(), kind.Amounts.end(), [&](const auto& a) { return column == a.Column; });
}

// --- audit-chain: the first entry whose seq, prevhash or hash is not what the chain demands ---

void CheckChain(db::TTransaction& tr, const TWritten&, TFindings& out) {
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
    } else if (const std::string hash = EntryHash(entry); hash != entry.Hash) {
      problem = "hash " + entry.Hash + " does not match the entry, which hashes to " + hash;
    }
    if (!problem.empty()) {
      out.push_back({"audit-chain", std::to_string(key), problem});
      return;
    }
    previous = TChainHead{entry.Seq, entry.Hash};
  }
}

// --- audit-head: the chain still holds the head last written to main.log ---

void CheckHead(db::TTransaction& tr, const TWritten& written, TFindings& out) {
  if (!written) return;
  if (auto problem = CompareHead(tr, *written)) out.push_back({"audit-head", std::to_string(written->Seq), *problem});
}

// --- unbalanced-journal and orphan-line, in one pass over each kind's lines ---

// Per voucher number of the lines: how many lines, their debits and credits, and how many master
// rows carry that number. The master is looked up once per number, not once per line.
std::string LinesByVoucherSql(const ops::TVoucherKind& kind) {
  const std::string debit = HasColumn(kind, "debit") ? "coalesce(debit, 0)" : "0";
  const std::string credit = HasColumn(kind, "credit") ? "coalesce(credit, 0)" : "0";
  return "select t.voucherno, t.lines, t.debits, t.credits, (select count(*) from " + std::string(kind.Master) +
         " m where m.voucherno = t.voucherno), iif(t.debits = t.credits, 0, 1) from (select voucherno, count(*) lines, sum(" + debit +
         ") debits, sum(" + credit + ") credits from " + kind.Detail + " group by voucherno) t order by t.voucherno";
}

void CheckLines(db::TTransaction& tr, const TWritten&, TFindings& out) {
  for (const ops::TVoucherKind* kind : ops::kVoucherKinds) {
    db::TStatement rows(tr, LinesByVoucherSql(*kind));
    rows.Open();
    while (rows.Fetch()) {
      const std::string key = VoucherKey(*kind, rows.Text(0));
      if (rows.Integer(4) == 0) {
        out.push_back({"orphan-line", key, rows.Text(1) + " lines"});
      } else if (kind == &ops::kJournalVoucher && rows.Integer(5) != 0) {
        out.push_back({"unbalanced-journal", key, "debit " + rows.Text(2) + ", credit " + rows.Text(3)});
      }
    }
  }
}

// --- line-unknown-account: the account codes the lines use are looked up once each ---

void CheckLineAccounts(db::TTransaction& tr, const TWritten&, TFindings& out) {
  for (const ops::TVoucherKind* kind : ops::kVoucherKinds) {
    const std::string detail = kind->Detail;
    db::TStatement unknown(tr, "select c.acccode from (select distinct acccode from " + detail +
                                   ") c where not exists (select 1 from accmain a where a.acccode = c.acccode)");
    db::TStatement vouchers(tr, "select distinct voucherno from " + detail +
                                    " where acccode is not distinct from ? order by voucherno");
    unknown.Open();
    while (unknown.Fetch()) {
      const db::TParam code = unknown.IsNull(0) ? db::TParam() : db::TParam(unknown.Text(0));
      vouchers.Open({code});
      while (vouchers.Fetch()) out.push_back({"line-unknown-account", VoucherKey(*kind, vouchers.Text(0)), code.value_or("")});
    }
  }
}

// --- voucher-without-lines and duplicate-voucher-number, over each kind's masters ---

void CheckMasters(db::TTransaction& tr, const TWritten&, TFindings& out) {
  for (const ops::TVoucherKind* kind : ops::kVoucherKinds) {
    const std::string master = kind->Master;
    db::TStatement empty(tr, "select distinct m.voucherno from " + master + " m where not exists (select 1 from " +
                                 kind->Detail + " d where d.voucherno = m.voucherno) order by 1");
    empty.Open();
    while (empty.Fetch()) out.push_back({"voucher-without-lines", VoucherKey(*kind, empty.Text(0)), ""});
    db::TStatement twice(tr, "select voucherno, count(*) from " + master + " group by voucherno having count(*) > 1 order by 1");
    twice.Open();
    while (twice.Fetch()) out.push_back({"duplicate-voucher-number", VoucherKey(*kind, twice.Text(0)), twice.Text(1) + " vouchers"});
  }
}

// --- missing-parent ---

// A top-level account names no parent by design (its pcode is no account's id); an account made
// under a parent has a code of the form parent code, "-", number. Such an account whose parent
// id names no account, and any account without a parent id at all, has lost its place in the tree.
void CheckParents(db::TTransaction& tr, const TWritten&, TFindings& out) {
  db::TStatement rows(tr,
                      "select a.acccode, a.pcode from accmain a where a.pcode is null or "
                      "(a.acccode containing '-' and not exists (select 1 from accmain p where p.id = a.pcode)) "
                      "order by a.orderkey, a.acccode");
  rows.Open();
  while (rows.Fetch()) {
    out.push_back({"missing-parent", rows.Text(0), rows.IsNull(1) ? "no parent id" : "parent id " + rows.Text(1)});
  }
}

// --- stale-totals: per account, the buckets of the account totals that differ from its lines ---

std::string BucketName(const db::TStatement& row) { return ledger::BucketName(row.Text(1), row.Text(2)); }

// One finding per account: the first bucket that differs, and how many do.
void CheckTotals(db::TTransaction& tr, const TWritten&, TFindings& out) {
  db::TStatement rows(tr, ledger::StaleTotalsSql(tr));
  rows.Open();
  std::size_t buckets = 0;
  auto close = [&] {
    if (buckets > 1) out.back().Detail += " (" + std::to_string(buckets) + " buckets differ)";
  };
  while (rows.Fetch()) {
    if (out.empty() || out.back().Kind != "stale-totals" || out.back().Key != rows.Text(0)) {
      close();
      buckets = 0;
      out.push_back({"stale-totals", rows.Text(0),
                     BucketName(rows) + ": totals debit " + rows.Text(3) + ", credit " + rows.Text(4) +
                         "; lines debit " + rows.Text(5) + ", credit " + rows.Text(6)});
    }
    ++buckets;
  }
  close();
}

using TCheck = void (*)(db::TTransaction& tr, const TWritten& written, TFindings& out);
constexpr TCheck kChecks[] = {CheckChain, CheckHead, CheckLines, CheckLineAccounts, CheckMasters, CheckParents, CheckTotals};

}  // namespace

std::vector<TFinding> CheckBooks(db::TTransaction& tr, const std::optional<TChainHead>& written) {
  TFindings findings;
  for (const TCheck check : kChecks) check(tr, written, findings);
  std::stable_sort(findings.begin(), findings.end(),
                   [](const TFinding& a, const TFinding& b) { return Rank(a.Kind) < Rank(b.Kind); });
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
