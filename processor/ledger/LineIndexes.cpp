/*
 * Builds SQL that reads the voucher master and detail tables through an active index whose first
 * column is voucherno, as the system tables list it. DefineLineIndexes creates such an index where
 * a table lacks one, and VouchernoIndex throws where none exists, so the line and count statements
 * need that upgrade step to have run first. IndexedLinesSql unions every voucher kind's
 * detail-master join.
 */
#include "processor/ledger/LineIndexes.h"

#include <cctype>
#include <optional>
#include <stdexcept>

#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/ops/VoucherKinds.h"

namespace qv::ledger {
namespace {

// With first 1 ordered by segment count, then name, a one-column index wins over a longer one;
// inactive indexes are skipped.
constexpr const char* kFindIndex =
    "select first 1 trim(i.rdb$index_name) from rdb$indices i "
    "join rdb$index_segments s on s.rdb$index_name = i.rdb$index_name "
    "where i.rdb$relation_name = ? and trim(s.rdb$field_name) = 'VOUCHERNO' and s.rdb$field_position = 0 "
    "and coalesce(i.rdb$index_inactive, 0) = 0 "
    "order by i.rdb$segment_count, i.rdb$index_name";

// Below every voucher number: the range condition that lets the plan read the whole index.
constexpr const char* kFromAnyNumber = ">= -9223372036854775807";

// rdb$relation_name is compared as stored, so a table name like "abc" is looked up as "ABC".
std::string Upper(std::string_view name) {
  std::string text(name);
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::optional<std::string> FindIndex(db::TTransaction& tr, std::string_view table) {
  return db::QueryValue(tr, kFindIndex, {Upper(table)});
}

// An index name as a quoted identifier (system names hold '$'; ours are stored in upper case).
std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// A kind that lists no amount in this column gives 0 for it; a null amount also counts as 0.
std::string Amount(const ops::TVoucherKind& kind, const char* column) {
  for (const ops::TAmountField& a : kind.Amounts) {
    if (std::string_view(a.Column) == column) return std::string("coalesce(d.") + column + ", 0)";
  }
  return "0";
}

// The range condition together with the explicit plan makes both tables be read through their
// index; lines without an account code are left out.
std::string KindLines(db::TTransaction& tr, const ops::TVoucherKind& kind) {
  return "select d.acccode, m.voucherdate, " + Amount(kind, "debit") + " as debit, " + Amount(kind, "credit") +
         " as credit from " + kind.Detail + " d join " + kind.Master + " m on m.voucherno = d.voucherno "
         "where d.voucherno " + kFromAnyNumber + " and d.acccode is not null "
         "plan join (d index (" + Quoted(VouchernoIndex(tr, kind.Detail)) + "), m index (" +
         Quoted(VouchernoIndex(tr, kind.Master)) + "))";
}

}  // namespace

void DefineLineIndexes(db::TTransaction& tr) {
  for (const ops::TVoucherKind* kind : ops::kVoucherKinds) {
    for (const char* table : {kind->Master, kind->Detail}) {
      if (FindIndex(tr, table)) continue;
      // The unquoted name is stored in upper case, so FindIndex finds it on the next run and skips
      // creating it.
      db::TStatement(tr, std::string("CREATE INDEX ") + table + "_voucherno ON " + table + " (voucherno)").Execute();
    }
  }
}

std::string VouchernoIndex(db::TTransaction& tr, std::string_view table) {
  if (auto name = FindIndex(tr, table)) return *name;
  throw std::runtime_error("The table " + std::string(table) + " has no index on voucherno");
}

std::string IndexedLinesSql(db::TTransaction& tr) {
  std::string sql = "(";
  for (const ops::TVoucherKind* kind : ops::kVoucherKinds) {
    // A size above 1 means a kind is already written after "(", so the separator goes only between
    // kinds.
    if (sql.size() > 1) sql += " union all ";
    sql += KindLines(tr, *kind);
  }
  return sql + ")";
}

std::string FullScanCountSql(std::string_view table) {
  return "select count(*) from " + std::string(table) + " t plan (t natural)";
}

std::string IndexedCountSql(db::TTransaction& tr, std::string_view table) {
  return "select count(*) from " + std::string(table) + " t where t.voucherno " + kFromAnyNumber +
         " plan (t index (" + Quoted(VouchernoIndex(tr, table)) + "))";
}

}  // namespace qv::ledger
