#include "processor/ledger/AccountTotals.h"

#include "processor/ledger/LineIndexes.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include "processor/db/Attachment.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/ops/VoucherKinds.h"
#include "processor/setup/DatabaseTurn.h"
#include "processor/setup/SchemaCatalog.h"

namespace qv::ledger {
namespace {

// --- Types: the totals hold what the lines hold, so a sum of totals has the type of a sum of lines ---

// The width of the widest account code column of the detail tables (50 when none is found).
constexpr const char* kCodeWidth =
    "select max(f.rdb$character_length) from rdb$relation_fields r "
    "join rdb$fields f on f.rdb$field_name = r.rdb$field_source "
    "where r.rdb$relation_name in ('DVDETAIL', 'CVDETAIL', 'JVDETAIL') and r.rdb$field_name = 'ACCCODE'";

// The type of the view's debit column: engine type code and scale.
constexpr const char* kAmountType =
    "select f.rdb$field_type, f.rdb$field_scale from rdb$relation_fields r "
    "join rdb$fields f on f.rdb$field_name = r.rdb$field_source "
    "where r.rdb$relation_name = 'VOUCHERSACCOUNT' and r.rdb$field_name = 'DEBIT'";

std::string CodeType(db::TTransaction& tr) {
  const std::string width = db::QueryValue(tr, kCodeWidth).value_or("");
  return "VARCHAR(" + (width.empty() ? std::string("50") : width) + ")";
}

// A sum of the view's amounts: NUMERIC(18, scale) for fixed-point columns, DOUBLE PRECISION for
// floating point, BIGINT for whole numbers.
std::string AmountType(db::TTransaction& tr) {
  db::TStatement type(tr, kAmountType);
  type.Open();
  if (!type.Fetch()) return "NUMERIC(18,2)";
  const std::int64_t code = type.Integer(0), scale = type.Integer(1);
  if (code == 10 || code == 27) return "DOUBLE PRECISION";
  if (scale < 0) return "NUMERIC(18," + std::to_string(-scale) + ")";
  return "BIGINT";
}

// --- Tables ---

std::string CreateTotals(const std::string& code, const std::string& amount) {
  return "CREATE TABLE acctotals ("
         " grain CHAR(1) CHARACTER SET ASCII NOT NULL,"
         " bucket DATE,"
         " acccode " + code + " NOT NULL,"
         " debit " + amount + " NOT NULL,"
         " credit " + amount + " NOT NULL)";
}

// Without a key or an index: the triggers' inserts cost one row each and never meet.
std::string CreatePending(const std::string& code, const std::string& amount) {
  return "CREATE TABLE acctotalspending ("
         " acccode " + code + " NOT NULL,"
         " voucherdate DATE,"
         " debit " + amount + " NOT NULL,"
         " credit " + amount + " NOT NULL)";
}

// The reports read one account's rows at a time; folds find a bucket's row.
constexpr const char* kCreateIndex = "CREATE INDEX acctotals_account ON acctotals (acccode, grain, bucket)";

// --- Triggers, composed from the voucher kinds' fixed names ---

bool HasColumn(const ops::TVoucherKind& kind, std::string_view column) {
  for (const ops::TAmountField& a : kind.Amounts) {
    if (column == a.Column) return true;
  }
  return false;
}

// The amount of a row as it counts in the totals, with sign: "-coalesce(OLD.debit, 0)" or "0".
std::string Amount(const ops::TVoucherKind& kind, const std::string& row, const char* column, const char* sign) {
  return HasColumn(kind, column) ? std::string(sign) + "coalesce(" + row + "." + column + ", 0)" : "0";
}

// One pending row per master row of the line's number: a line without a master is in no total.
std::string LineDelta(const ops::TVoucherKind& kind, const char* row, const char* sign) {
  const std::string r = row;
  return "INSERT INTO acctotalspending (acccode, voucherdate, debit, credit) SELECT " + r + ".acccode, m.voucherdate, " +
         Amount(kind, r, "debit", sign) + ", " + Amount(kind, r, "credit", sign) + " FROM " + kind.Master +
         " m WHERE m.voucherno = " + r + ".voucherno AND " + r + ".acccode IS NOT NULL;";
}

std::string DetailTrigger(const ops::TVoucherKind& kind) {
  std::string unchanged = "OLD.voucherno IS NOT DISTINCT FROM NEW.voucherno AND OLD.acccode IS NOT DISTINCT FROM NEW.acccode";
  for (const ops::TAmountField& a : kind.Amounts) {
    unchanged += std::string(" AND OLD.") + a.Column + " IS NOT DISTINCT FROM NEW." + a.Column;
  }
  return std::string("CREATE TRIGGER ") + kind.Detail + "_acctotals FOR " + kind.Detail +
         " ACTIVE AFTER INSERT OR UPDATE OR DELETE POSITION 100 AS BEGIN "
         "IF (UPDATING) THEN IF (" + unchanged + ") THEN EXIT; "
         "IF (NOT INSERTING) THEN " + LineDelta(kind, "OLD", "-") +
         " IF (NOT DELETING) THEN " + LineDelta(kind, "NEW", "") + " END";
}

// Every line of the voucher, at the voucher's date: subtracted at the old, added at the new.
std::string VoucherDelta(const ops::TVoucherKind& kind, const char* row, const char* sign) {
  const std::string r = row;
  return "INSERT INTO acctotalspending (acccode, voucherdate, debit, credit) SELECT d.acccode, " + r +
         ".voucherdate, " + Amount(kind, "d", "debit", sign) + ", " + Amount(kind, "d", "credit", sign) + " FROM " +
         kind.Detail + " d WHERE d.voucherno = " + r + ".voucherno AND d.acccode IS NOT NULL;";
}

std::string MasterTrigger(const ops::TVoucherKind& kind) {
  return std::string("CREATE TRIGGER ") + kind.Master + "_acctotals FOR " + kind.Master +
         " ACTIVE AFTER INSERT OR UPDATE OR DELETE POSITION 100 AS BEGIN "
         "IF (UPDATING) THEN IF (OLD.voucherno IS NOT DISTINCT FROM NEW.voucherno AND "
         "OLD.voucherdate IS NOT DISTINCT FROM NEW.voucherdate) THEN EXIT; "
         "IF (NOT INSERTING) THEN " + VoucherDelta(kind, "OLD", "-") +
         " IF (NOT DELETING) THEN " + VoucherDelta(kind, "NEW", "") + " END";
}

// --- Buckets ---

// The rows of source (acccode, voucherdate, debit, credit) in the four grains.
std::string Bucketed(const std::string& source) {
  return "select cast('D' as char(1) character set ascii) as grain, voucherdate as bucket, acccode, debit, credit "
         "from " + source + " where voucherdate is not null "
         "union all select 'M', dateadd(1 - extract(day from voucherdate) day to voucherdate), acccode, debit, credit "
         "from " + source + " where voucherdate is not null "
         "union all select 'Y', dateadd(-extract(yearday from voucherdate) day to voucherdate), acccode, debit, credit "
         "from " + source + " where voucherdate is not null "
         "union all select 'N', cast(null as date), acccode, debit, credit from " + source + " where voucherdate is null";
}

// The lines as the reports see them (the view vouchersaccount: every line with an account code
// joined with its voucher), read through the voucherno indexes.
std::string FillSql(db::TTransaction& tr) {
  return "insert into acctotals (grain, bucket, acccode, debit, credit) "
         "select grain, bucket, acccode, sum(debit), sum(credit) from (" + Bucketed(IndexedLinesSql(tr)) +
         ") group by grain, bucket, acccode";
}

std::string FoldSql() {
  return "merge into acctotals t using (select grain, bucket, acccode, sum(debit) as debit, sum(credit) as credit from (" +
         Bucketed("acctotalspending") +
         ") group by grain, bucket, acccode) s "
         "on t.grain = s.grain and t.bucket is not distinct from s.bucket and t.acccode = s.acccode "
         "when matched then update set debit = t.debit + s.debit, credit = t.credit + s.credit "
         "when not matched then insert (grain, bucket, acccode, debit, credit) "
         "values (s.grain, s.bucket, s.acccode, s.debit, s.credit)";
}

// One account's sums: over all time when dfrom is NULL, else over the period [dfrom, dto] and the
// undated lines. A period is read in the coarsest buckets that fit: the months it covers whole are
// [fullfrom, fullto); of those, the whole years [yearfrom, yearto) come from the 'Y' rows and the
// months before and after them from the 'M' rows; the days outside the whole months from the 'D'
// rows. So ten years cost about as much as one. Every part is one range of the index
// (acccode, grain, bucket). December 9999 is read by days (no month follows it). One row, its sums
// NULL when nothing counts. Called once per account.
std::string CreateAccountProcedure(const std::string& code, const std::string& amount) {
  return "CREATE OR ALTER PROCEDURE acctotals_account (code " + code + ", dfrom DATE, dto DATE) "
         "RETURNS (acccode " + code + ", debit " + amount + ", credit " + amount + ") AS "
         "DECLARE fullfrom DATE; DECLARE fullto DATE; DECLARE yearfrom DATE; DECLARE yearto DATE; "
         "BEGIN "
         "acccode = code; "
         "IF (dfrom IS NULL) THEN "
         "SELECT SUM(debit), SUM(credit) FROM ("
         " SELECT debit, credit FROM acctotals WHERE acccode = :code AND grain = 'Y'"
         " UNION ALL SELECT debit, credit FROM acctotals WHERE acccode = :code AND grain = 'N'"
         " UNION ALL SELECT debit, credit FROM acctotalspending WHERE acccode = :code"
         ") INTO :debit, :credit; "
         "ELSE BEGIN "
         "fullfrom = dfrom; "
         "IF (dfrom >= DATE '9999-12-01') THEN fullfrom = DATE '9999-12-31'; "
         "ELSE IF (EXTRACT(DAY FROM dfrom) <> 1) THEN "
         "fullfrom = DATEADD(1 MONTH TO DATEADD(1 - EXTRACT(DAY FROM dfrom) DAY TO dfrom)); "
         "IF (dto >= DATE '9999-12-01') THEN fullto = DATE '9999-12-01'; "
         "ELSE fullto = DATEADD(1 - EXTRACT(DAY FROM DATEADD(1 DAY TO dto)) DAY TO DATEADD(1 DAY TO dto)); "
         "IF (fullfrom < fullto) THEN BEGIN "
         "yearto = DATEADD(-EXTRACT(YEARDAY FROM fullto) DAY TO fullto); "
         "IF (EXTRACT(YEARDAY FROM fullfrom) = 0 OR fullfrom >= DATE '9999-01-01') THEN yearfrom = fullfrom; "
         "ELSE yearfrom = DATEADD(1 YEAR TO DATEADD(-EXTRACT(YEARDAY FROM fullfrom) DAY TO fullfrom)); "
         "IF (yearto <= yearfrom) THEN BEGIN yearfrom = fullto; yearto = fullto; END "
         "SELECT SUM(debit), SUM(credit) FROM ("
         " SELECT debit, credit FROM acctotals WHERE acccode = :code AND grain = 'Y'"
         " AND bucket >= :yearfrom AND bucket < :yearto"
         " UNION ALL SELECT debit, credit FROM acctotals WHERE acccode = :code AND grain = 'M'"
         " AND bucket >= :fullfrom AND bucket < :yearfrom"
         " UNION ALL SELECT debit, credit FROM acctotals WHERE acccode = :code AND grain = 'M'"
         " AND bucket >= :yearto AND bucket < :fullto"
         " UNION ALL SELECT debit, credit FROM acctotals WHERE acccode = :code AND grain = 'D'"
         " AND bucket >= :dfrom AND bucket < :fullfrom"
         " UNION ALL SELECT debit, credit FROM acctotals WHERE acccode = :code AND grain = 'D'"
         " AND bucket >= :fullto AND bucket <= :dto"
         " UNION ALL SELECT debit, credit FROM acctotals WHERE acccode = :code AND grain = 'N'"
         " UNION ALL SELECT debit, credit FROM acctotalspending WHERE acccode = :code"
         " AND ((voucherdate >= :dfrom AND voucherdate <= :dto) OR voucherdate IS NULL)"
         ") INTO :debit, :credit; "
         "END ELSE "
         "SELECT SUM(debit), SUM(credit) FROM ("
         " SELECT debit, credit FROM acctotals WHERE acccode = :code AND grain = 'D'"
         " AND bucket >= :dfrom AND bucket <= :dto"
         " UNION ALL SELECT debit, credit FROM acctotals WHERE acccode = :code AND grain = 'N'"
         " UNION ALL SELECT debit, credit FROM acctotalspending WHERE acccode = :code"
         " AND ((voucherdate >= :dfrom AND voucherdate <= :dto) OR voucherdate IS NULL)"
         ") INTO :debit, :credit; "
         "END "
         "SUSPEND; "
         "END";
}

// The year rows of a database whose totals came before them, summed from its month rows.
constexpr const char* kYearsFromMonths =
    "insert into acctotals (grain, bucket, acccode, debit, credit) "
    "select 'Y', dateadd(-extract(yearday from bucket) day to bucket), acccode, sum(debit), sum(credit) "
    "from acctotals where grain = 'M' group by 2, 3";

// Folds of every process on the database take turns at this job (DatabaseTurn.h); those of this
// process wait for one another here first, without a round trip.
constexpr const char* kFoldTurn = "totalsfold";

std::mutex& FoldMutex() {
  static std::mutex m;
  return m;
}

// One fold inside tr, which holds the turn: the pending rows tr sees, added and deleted. The
// delete, run in tr's snapshot, leaves the rows committed since it began for the next fold.
std::size_t FoldRound(db::TTransaction& tr) {
  const std::size_t pending = std::stoul(db::QueryValue(tr, "select count(*) from acctotalspending").value_or("0"));
  if (pending == 0) return 0;
  db::TStatement(tr, FoldSql()).Execute();
  db::TStatement(tr, "delete from acctotalspending").Execute();
  return pending;
}

}  // namespace

void DefineTotals(db::TTransaction& tr) {
  const std::string code = CodeType(tr), amount = AmountType(tr);
  setup::EnsureTable(tr, "acctotals", CreateTotals(code, amount));
  setup::EnsureTable(tr, "acctotalspending", CreatePending(code, amount));
  setup::EnsureIndex(tr, "acctotals_account", kCreateIndex);
}

void CompleteTotals(db::TTransaction& tr, bool firstRun) {
  for (const ops::TVoucherKind* kind : ops::kVoucherKinds) {
    setup::EnsureTrigger(tr, std::string(kind->Master) + "_acctotals", MasterTrigger(*kind));
    setup::EnsureTrigger(tr, std::string(kind->Detail) + "_acctotals", DetailTrigger(*kind));
  }
  if (!setup::ProcedureExists(tr, "acctotals_account")) {
    db::TStatement(tr, CreateAccountProcedure(CodeType(tr), AmountType(tr))).Execute();
  }
  if (firstRun) RebuildTotals(tr);
}

void CompleteYearTotals(db::TTransaction& tr, bool firstRun) {
  if (!firstRun) return;
  db::TStatement(tr, CreateAccountProcedure(CodeType(tr), AmountType(tr))).Execute();
  db::TStatement(tr, "delete from acctotals where grain = 'Y'").Execute();
  db::TStatement(tr, kYearsFromMonths).Execute();
}

void RebuildTotals(db::TTransaction& tr) {
  db::TStatement(tr, "delete from acctotalspending").Execute();
  db::TStatement(tr, "delete from acctotals").Execute();
  db::TStatement(tr, FillSql(tr)).Execute();
}

std::string BucketName(const std::string& grain, const std::string& bucket) {
  if (grain == "N") return "undated";
  return (grain == "Y" ? "year " : grain == "M" ? "month " : "day ") + bucket;
}

TRebuildOutcome RebuildTotals(db::TAttachment& attachment) {
  std::lock_guard<std::mutex> hold(FoldMutex());
  TRebuildOutcome outcome;
  const bool ran = setup::RunInTurn(attachment, kFoldTurn, [&](db::TTransaction& tr) {
    outcome = {};  // a turn may be tried again
    db::TStatement stale(tr, StaleTotalsSql(tr));
    stale.Open();
    while (stale.Fetch()) {
      if (++outcome.Changed > kListedChanges) continue;
      outcome.Listed.push_back({stale.Text(0), BucketName(stale.Text(1), stale.Text(2)), stale.Text(3), stale.Text(4),
                                stale.Text(5), stale.Text(6)});
    }
    RebuildTotals(tr);
  });
  if (!ran) throw std::runtime_error("The totals are being folded by another service; try again");
  return outcome;
}

std::size_t FoldTotals(db::TAttachment& attachment) {
  {
    db::TTransaction look(attachment, true);  // without a disk write when nothing is pending
    if (!db::QueryValue(look, "select first 1 1 from acctotalspending")) return 0;
  }
  std::lock_guard<std::mutex> hold(FoldMutex());
  std::size_t pending = 0;
  setup::RunInTurn(attachment, kFoldTurn, [&](db::TTransaction& tr) { pending = FoldRound(tr); });
  return pending;
}

void TryFoldTotals(db::TAttachment& attachment) {
  try {
    FoldTotals(attachment);
  } catch (const std::exception&) {
    // Left for the next fold; readers add the pending rows themselves.
  }
}

std::string AllTimeTotalsSql(const std::string& account) {
  return "acctotals_account(" + account + ", null, null)";
}

std::string PeriodTotalsSql(const std::string& account) {
  return "acctotals_account(" + account + ", ?, ?)";
}

std::string StaleTotalsSql(db::TTransaction& tr) {
  return "select acccode, grain, bucket, sum(tdebit), sum(tcredit), sum(ldebit), sum(lcredit) from ("
         "select grain, bucket, acccode, debit as tdebit, credit as tcredit, 0 as ldebit, 0 as lcredit from acctotals "
         "union all select grain, bucket, acccode, debit, credit, 0, 0 from (" + Bucketed("acctotalspending") + ") "
         "union all select grain, bucket, acccode, 0, 0, debit, credit from (" + Bucketed(IndexedLinesSql(tr)) + ")"
         ") group by acccode, grain, bucket having sum(tdebit) <> sum(ldebit) or sum(tcredit) <> sum(lcredit) "
         "order by acccode, grain, bucket";
}

}  // namespace qv::ledger
