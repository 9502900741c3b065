#include "processor/audit/BooksCheck.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <map>

#include "processor/audit/ChainKey.h"
#include "processor/audit/OutsideChanges.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/ledger/AccountTotals.h"
#include "processor/ops/VoucherKinds.h"

namespace qv::audit {
namespace {

using TFindings = std::vector<TFinding>;

// What every check is given beside the transaction.
struct TFrame {
  const std::optional<TChainHead>& Written;
  const TChainKey* Key;
};

// Entries of requests that ran side by side are stamped as each began and chained as each
// committed, so a little disorder is no finding: only an entry stamped this much before the
// latest time of the trail before it.
constexpr std::int64_t kTimeSlackMs = 10 * 60 * 1000;

// The kinds of finding, in the order they are listed.
constexpr const char* kKinds[] = {"audit-chain",           "audit-head",     "audit-time", "outside-change", "unbalanced-journal",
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

// --- audit-chain, audit-time and outside-change, in one walk over the trail ---

// An acknowledgement (AuditFindings.cpp) names the findings it acknowledges and the head it saw.
std::optional<std::string> ChangeValue(const std::optional<std::string>& changes, std::string_view field) {
  if (!changes) return std::nullopt;
  const std::string open = "<field>" + std::string(field) + "</field><new>";
  const std::size_t at = changes->find(open);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t from = at + open.size();
  const std::size_t to = changes->find("</new>", from);
  if (to == std::string::npos) return std::nullopt;
  return changes->substr(from, to - from);
}

bool Lists(const std::string& list, const std::string& item) {
  std::size_t from = 0;
  while (from <= list.size()) {
    const std::size_t to = std::min(list.find(kFindingSeparator, from), list.size());
    if (list.compare(from, to - from, item) == 0) return true;
    from = to + std::string_view(kFindingSeparator).size();
  }
  return false;
}

// Milliseconds since 1970 of the trail's time text; 0 for a text that is no such time.
std::int64_t TimeMs(const std::string& at) {
  std::tm t{};
  int ms = 0;
  if (std::sscanf(at.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                  &t.tm_sec, &ms) != 7) {
    return 0;
  }
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return static_cast<std::int64_t>(timegm(&t)) * 1000 + ms;
}

// The walk keeps, entry after entry, what the chain demands of the next one. A broken link is an
// audit-chain finding, unless a later acknowledgement whose own hash holds names it: the walk
// goes on from that acknowledgement. Time and outside findings wait until the walk ends, and
// are dropped when an acknowledgement seen later covers them.
class TTrailWalk {
  struct TWaiting : TFinding {
    std::int64_t Seq;
  };

 public:
  TTrailWalk(const TChainKey* key, std::optional<std::int64_t> keyedFrom) : key_(key), keyedFrom_(keyedFrom) {}

  void Visit(const TStoredEntry& e) {
    const bool keyedEntry = keyed_ || IsMarker(e) || (keyedFrom_ && e.Seq >= *keyedFrom_);
    if (broken_) {
      if (IsAcknowledgement(e) && Lists(ChangeValue(e.Changes, "findings").value_or(""), "audit-chain " + broken_->Key) &&
          HashHolds(e, keyedEntry)) {
        broken_.reset();
        Accept(e, keyedEntry);
      }
      return;
    }
    if (std::string problem = Problem(e, keyedEntry); !problem.empty()) {
      broken_ = TFinding{"audit-chain", std::to_string(e.Seq == previous_.Seq + 1 ? e.Seq : previous_.Seq + 1), problem};
      return;
    }
    Accept(e, keyedEntry);
  }

  void Finish(TFindings& out) {
    if (broken_) out.push_back(*broken_);
    out.insert(out.end(), waiting_.begin(), waiting_.end());
  }

 private:
  bool IsAcknowledgement(const TStoredEntry& e) const { return e.Entity == kAcknowledgementEntity; }

  bool HashHolds(const TStoredEntry& e, bool keyedEntry) const {
    if (keyedEntry && !(key_ && key_->Held())) return false;
    return EntryHash(e, keyedEntry ? key_ : nullptr) == e.Hash;
  }

  std::string Problem(const TStoredEntry& e, bool keyedEntry) const {
    if (e.Seq != previous_.Seq + 1) return "entry missing; the next entry is seq " + std::to_string(e.Seq);
    if (keyedFrom_ && e.Seq == *keyedFrom_ && e.Seq > 1 && !IsMarker(e)) {
      return "the keyed part of the chain begins here (auditkeyed), but this is not the entry that begins it";
    }
    if (e.PrevHash != previous_.Hash) return "prevhash " + e.PrevHash + " is not the hash of the entry before, " + previous_.Hash;
    if (keyedEntry && !(key_ && key_->Held())) return "the entry is sealed with the audit key, which this service does not hold";
    if (const std::string hash = EntryHash(e, keyedEntry ? key_ : nullptr); hash != e.Hash) {
      return keyedEntry ? "hash " + e.Hash + " is not the entry's seal under the audit key"
                        : "hash " + e.Hash + " does not match the entry, which hashes to " + hash;
    }
    return {};
  }

  // An entry that holds: the next must follow it; its time and kind are looked at.
  void Accept(const TStoredEntry& e, bool keyedEntry) {
    previous_ = TChainHead{e.Seq, e.Hash};
    keyed_ = keyed_ || keyedEntry;
    if (IsAcknowledgement(e)) {
      const std::int64_t through = std::atoll(ChangeValue(e.Changes, "through").value_or("0").c_str());
      std::erase_if(waiting_, [&](const TWaiting& f) { return f.Seq <= through; });
    }
    if (e.Entity == kOutsideChangeEntity) {
      waiting_.push_back({{"outside-change", e.EntityKey.value_or(""),
                           "seq " + std::to_string(e.Seq) + " at " + e.At + ": " +
                               ChangeValue(e.Changes, "change").value_or(ChangeValue(e.Changes, "trigger").value_or("")) +
                               " by " + e.UserName.value_or("")},
                          e.Seq});
      return;  // its time is the clock of whatever program wrote it
    }
    const std::int64_t at = TimeMs(e.At);
    if (latest_ && at + kTimeSlackMs < latest_->first) {
      waiting_.push_back({{"audit-time", std::to_string(e.Seq), "at " + e.At + ", after an entry at " + latest_->second},
                          e.Seq});
    }
    if (!latest_ || at > latest_->first) latest_ = std::make_pair(at, e.At);
  }

  const TChainKey* key_;
  const std::optional<std::int64_t> keyedFrom_;
  bool keyed_ = false;
  TChainHead previous_;
  std::optional<TFinding> broken_;
  std::optional<std::pair<std::int64_t, std::string>> latest_;
  std::vector<TWaiting> waiting_;
};

void CheckChain(db::TTransaction& tr, const TFrame& frame, TFindings& out) {
  TTrailWalk walk(frame.Key, KeyedFrom(tr));
  db::TStatement entries(tr, std::string("select ") + kEntryColumns + " from auditlog order by seq");
  entries.Open();
  while (entries.Fetch()) walk.Visit(ReadEntry(entries));
  walk.Finish(out);
}

// --- audit-head: the chain still holds the head last written to main.log ---

void CheckHead(db::TTransaction& tr, const TFrame& frame, TFindings& out) {
  if (!frame.Written) return;
  if (auto problem = CompareHead(tr, *frame.Written)) {
    out.push_back({"audit-head", std::to_string(frame.Written->Seq), *problem});
  }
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

void CheckLines(db::TTransaction& tr, const TFrame&, TFindings& out) {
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

void CheckLineAccounts(db::TTransaction& tr, const TFrame&, TFindings& out) {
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

void CheckMasters(db::TTransaction& tr, const TFrame&, TFindings& out) {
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
void CheckParents(db::TTransaction& tr, const TFrame&, TFindings& out) {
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
void CheckTotals(db::TTransaction& tr, const TFrame&, TFindings& out) {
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

using TCheck = void (*)(db::TTransaction& tr, const TFrame& frame, TFindings& out);
constexpr TCheck kChecks[] = {CheckChain, CheckHead, CheckLines, CheckLineAccounts, CheckMasters, CheckParents, CheckTotals};

}  // namespace

std::vector<TFinding> CheckBooks(db::TTransaction& tr, const std::optional<TChainHead>& written,
                                 const TChainKey* key) {
  TFindings findings;
  const TFrame frame{written, key};
  for (const TCheck check : kChecks) check(tr, frame, findings);
  std::stable_sort(findings.begin(), findings.end(),
                   [](const TFinding& a, const TFinding& b) { return Rank(a.Kind) < Rank(b.Kind); });
  return findings;
}

std::vector<TFinding> CheckTrail(db::TTransaction& tr, const std::optional<TChainHead>& written,
                                 const TChainKey* key) {
  TFindings findings;
  const TFrame frame{written, key};
  CheckChain(tr, frame, findings);
  CheckHead(tr, frame, findings);
  std::stable_sort(findings.begin(), findings.end(),
                   [](const TFinding& a, const TFinding& b) { return Rank(a.Kind) < Rank(b.Kind); });
  return findings;
}

bool Remembered(const TFinding& finding) { return finding.Kind == "audit-chain" || finding.Kind == "audit-head"; }

std::vector<TFinding> WithRemembered(std::vector<TFinding> findings, const std::vector<TFinding>& remembered) {
  for (const TFinding& r : remembered) {
    const bool there = std::any_of(findings.begin(), findings.end(),
                                   [&](const TFinding& f) { return f.Kind == r.Kind && f.Key == r.Key; });
    if (!there) findings.push_back(r);
  }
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
