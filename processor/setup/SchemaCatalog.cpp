/*
 * Answers whether a named table, column, index, trigger, sequence or procedure exists by querying
 * the Firebird system tables inside the caller's transaction. The Ensure helpers are built on
 * these checks: each runs the caller's DDL only when its check finds nothing. Names are
 * upper-cased before comparison and stored names are trimmed, so "qvturns" matches a table created
 * with an unquoted name.
 */
#include "processor/setup/SchemaCatalog.h"

#include <cctype>

#include "processor/db/Statement.h"

namespace qv::setup {
namespace {

std::string Upper(std::string_view name) {
  std::string out(name);
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool Found(db::TTransaction& tr, const char* sql, const std::vector<db::TParam>& params) {
  // True when the query yields a row; the selected value itself is never looked at.
  return db::QueryValue(tr, sql, params).has_value();
}

bool RunWhen(bool missing, db::TTransaction& tr, const std::string& sql) {
  // The statement runs in the caller's transaction, so it commits or rolls back together with the
  // rest of that transaction's work.
  if (missing) db::TStatement(tr, sql).Execute();
  return missing;
}

}  // namespace

bool TableExists(db::TTransaction& tr, std::string_view table) {
  // System table names are stored blank-padded to a fixed width, hence the trim on the stored
  // side.
  return Found(tr, "select 1 from rdb$relations where trim(rdb$relation_name) = ?", {Upper(table)});
}

bool ColumnExists(db::TTransaction& tr, std::string_view table, std::string_view column) {
  return Found(tr,
               "select 1 from rdb$relation_fields where trim(rdb$relation_name) = ? and trim(rdb$field_name) = ?",
               {Upper(table), Upper(column)});
}

bool IndexExists(db::TTransaction& tr, std::string_view index) {
  return Found(tr, "select 1 from rdb$indices where trim(rdb$index_name) = ?", {Upper(index)});
}

bool TriggerExists(db::TTransaction& tr, std::string_view trigger) {
  return Found(tr, "select 1 from rdb$triggers where trim(rdb$trigger_name) = ?", {Upper(trigger)});
}

bool SequenceExists(db::TTransaction& tr, std::string_view sequence) {
  return Found(tr, "select 1 from rdb$generators where trim(rdb$generator_name) = ?", {Upper(sequence)});
}

bool ProcedureExists(db::TTransaction& tr, std::string_view procedure) {
  return Found(tr, "select 1 from rdb$procedures where trim(rdb$procedure_name) = ?", {Upper(procedure)});
}

bool EnsureTable(db::TTransaction& tr, std::string_view table, const std::string& createSql) {
  return RunWhen(!TableExists(tr, table), tr, createSql);
}

bool EnsureColumn(db::TTransaction& tr, std::string_view table, std::string_view column, const std::string& alterSql) {
  return RunWhen(!ColumnExists(tr, table, column), tr, alterSql);
}

bool EnsureIndex(db::TTransaction& tr, std::string_view index, const std::string& createSql) {
  return RunWhen(!IndexExists(tr, index), tr, createSql);
}

bool EnsureTrigger(db::TTransaction& tr, std::string_view trigger, const std::string& createSql) {
  return RunWhen(!TriggerExists(tr, trigger), tr, createSql);
}

bool EnsureSequence(db::TTransaction& tr, std::string_view sequence, const std::string& createSql) {
  return RunWhen(!SequenceExists(tr, sequence), tr, createSql);
}

}  // namespace qv::setup
