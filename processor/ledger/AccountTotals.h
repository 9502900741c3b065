// Account totals kept beside the voucher lines, so the balance reports read a few rows per
// account instead of every line.
//
// Buckets. acctotals holds, per account code, the debit and credit sums of the lines (as the
// view vouchersaccount lists them: every detail row joined with its master) in four grains:
//   'Y' per year, bucket = the year's first day;
//   'M' per month, bucket = the month's first day — read for the whole months outside whole years;
//   'D' per day, bucket = the day — read only for the days of months a period covers in part;
//   'N' the lines whose voucher has no date (bucket NULL), which count in every period.
// A period [from, to] is read as the 'Y' rows of the years it covers whole, the 'M' rows of its
// other whole months, the 'D' rows of its other days and the 'N' rows; all time is 'Y' plus 'N'
// (procedure acctotals_account, called once per account, reads that account's rows by the index,
// a few dozen at most whatever the period's length).
//
// Writers. Triggers on the three master and three detail tables write, in the writing
// transaction itself, one row per changed line into acctotalspending: the account, the voucher's
// date and the signed amounts (a new line adds, a removed line subtracts, a changed line or a
// changed voucher date does both). So every writer — the service, isql, another program — keeps
// the totals right, and a rolled-back change leaves nothing behind.
//
// Concurrency. The triggers only ever insert, into a table without a key or index: two
// transactions never touch the same row there, so creating vouchers side by side can never fail
// with an update conflict because of the totals, in one service or in several on one server.
// Folding (FoldTotals) moves the committed pending rows into acctotals in one transaction: it adds
// their sums to the bucket rows and deletes exactly the pending rows its snapshot saw, which no
// writer touches again. Folds are the only writers of acctotals and take turns across every
// process on the database (a turn, DatabaseTurn.h, and a mutex within the process): a fold never
// starts before the one ahead of it has ended and sees all it did, so no pending row is counted
// twice and no bucket row is made twice. Readers add the pending rows they see to the buckets, so
// the figures are exact in every snapshot, folded or not.
//
// The tables, triggers and the procedure are made in place by the schema upgrade; on a database
// that gets them there (older, restored or written by another program) the buckets are filled
// from the lines once. RebuildTotals refills them from the lines.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace qv::db { class TAttachment; class TTransaction; }

namespace qv::ledger {

// Schema upgrade step "acctotals": the two tables and the index (Define); the triggers, the
// account procedure and, the first time, the buckets filled from the lines (Complete).
void DefineTotals(db::TTransaction& tr);
void CompleteTotals(db::TTransaction& tr, bool firstRun);
// Schema upgrade step "acctotalsyears": the year buckets, on totals made before them (summed from
// the month rows), and the procedure that reads them.
void CompleteYearTotals(db::TTransaction& tr, bool firstRun);

// Empties the totals and fills them again from the lines as tr sees them, read through the
// voucherno indexes (LineIndexes.h).
void RebuildTotals(db::TTransaction& tr);

// One bucket whose totals (with the pending rows) differ from its lines: what a rebuild changes.
struct TTotalsChange {
  std::string Account;
  std::string Bucket;  // "year 2024-01-01", "month 2024-02-01", "day 2024-02-29" or "undated"
  std::string OldDebit, OldCredit;  // the totals
  std::string Debit, Credit;        // the lines
};
struct TRebuildOutcome {
  std::size_t Changed = 0;             // buckets changed
  std::vector<TTotalsChange> Listed;   // the first of them, up to kListedChanges
};
inline constexpr std::size_t kListedChanges = 1000;

// The same in a transaction of its own, taking turns with the folds of every process; says which
// buckets it changed.
TRebuildOutcome RebuildTotals(db::TAttachment& attachment);

// The bucket of a stale-totals row (StaleTotalsSql: grain in column 1, bucket in column 2).
std::string BucketName(const std::string& grain, const std::string& bucket);

// Moves the committed pending rows into the buckets in a transaction of its own; returns how many
// pending rows it folded (0 when there were none, or when folds of other processes kept the turn
// for every attempt: they folded meanwhile). Throws db::TDbError when the fold failed; nothing is
// changed then.
std::size_t FoldTotals(db::TAttachment& attachment);
// The same, quietly: a failed fold is left for the next one (readers are exact without it).
void TryFoldTotals(db::TAttachment& attachment);

// The procedure call giving one row (acccode, debit, credit) of the account named by the SQL
// expression account (a column of a stream joined before it): its sums over all lines, or over the
// lines of the period given by two bound date parameters, from and to, and the undated lines.
std::string AllTimeTotalsSql(const std::string& account);
std::string PeriodTotalsSql(const std::string& account);

// One row per bucket whose totals differ from its lines (read through the voucherno indexes),
// ordered by account code, grain and bucket: acccode, grain, bucket, then the totals' debit and
// credit and the lines' debit and credit.
std::string StaleTotalsSql(db::TTransaction& tr);

}  // namespace qv::ledger
