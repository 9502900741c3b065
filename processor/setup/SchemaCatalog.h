// What a database already holds, read from the engine's system tables, and the "create it when it
// is missing" helpers the schema upgrade steps are written with. Names are compared the way the
// engine stores unquoted identifiers: in upper case.
#pragma once
#include <string>
#include <string_view>

namespace qv::db { class TTransaction; }

namespace qv::setup {

bool TableExists(db::TTransaction& tr, std::string_view table);  // a table or a view
bool ColumnExists(db::TTransaction& tr, std::string_view table, std::string_view column);
bool IndexExists(db::TTransaction& tr, std::string_view index);
bool TriggerExists(db::TTransaction& tr, std::string_view trigger);
bool SequenceExists(db::TTransaction& tr, std::string_view sequence);
bool ProcedureExists(db::TTransaction& tr, std::string_view procedure);

// Each runs its statement only when the object is missing; true when it ran.
bool EnsureTable(db::TTransaction& tr, std::string_view table, const std::string& createSql);
bool EnsureColumn(db::TTransaction& tr, std::string_view table, std::string_view column, const std::string& alterSql);
bool EnsureIndex(db::TTransaction& tr, std::string_view index, const std::string& createSql);
bool EnsureTrigger(db::TTransaction& tr, std::string_view trigger, const std::string& createSql);
bool EnsureSequence(db::TTransaction& tr, std::string_view sequence, const std::string& createSql);

}  // namespace qv::setup
