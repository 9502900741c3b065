/*
 * Builds, for each watched table that exists, a trigger that notices rows written without the
 * service's session mark. The trigger assembles an entry key and a <change> fragment shaped like
 * TChanges::Xml and inserts them into auditpending. CompleteOutsideChangeTriggers reads each
 * trigger's catalogue row before and after recreating it. On later runs, a trigger that was
 * absent, inactive or had different source becomes an entry of its own, appended in the same
 * transaction.
 */
#include "processor/audit/OutsideChanges.h"

#include <optional>
#include <string>
#include <vector>

#include "processor/audit/AuditChain.h"
#include "processor/audit/Changes.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/setup/SchemaCatalog.h"

namespace qv::audit {
namespace {

// A watched table: the row's key as an expression over a context row (":" joins its parts) and
// the columns listed in the entry.
struct TWatchedTable {
  // Used in the SQL, in the trigger name and as the prefix of every entry key.
  const char* Table;
  // Several key columns are joined with ':' in this order: qvrolesassigned gives
  // "qvrolesassigned:<userid>:<rollid>".
  std::vector<const char*> KeyColumns;
  std::vector<const char*> Columns;
  const char* SecretColumn = nullptr;  // listed as changed, never with its values
};

// A function-local static, so the list is built once, on the first call.
const std::vector<TWatchedTable>& WatchedTables() {
  static const std::vector<TWatchedTable> tables = {
      {"accmain", {"acccode"}, {"id", "pcode", "acccode", "accname", "acctype", "description", "opendb", "opencr", "isenabled", "orderkey"}},
      {"dvmaster", {"voucherno"}, {"voucherno", "voucherdate", "description"}},
      {"dvdetail", {"voucherno"}, {"voucherno", "acccode", "description", "debit"}},
      {"cvmaster", {"voucherno"}, {"voucherno", "voucherdate", "description"}},
      {"cvdetail", {"voucherno"}, {"voucherno", "acccode", "description", "credit"}},
      {"jvmaster", {"voucherno"}, {"voucherno", "voucherdate", "description"}},
      {"jvdetail", {"voucherno"}, {"voucherno", "acccode", "description", "debit", "credit"}},
      {"users", {"userid"}, {"userid", "username", "fullname", "description", "isenabled", "userlevel"}, "password"},
      {"qvroles", {"rollid"}, {"rollid", "roll", "description"}},
      {"qvrolesassigned", {"userid", "rollid"}, {"userid", "rollid"}},
      {"qvrights", {"rollid", "operation"}, {"rollid", "operation"}},
      {"registery", {"rkey"}, {"rkey", "rvalue"}},
      {"qvsettings", {"id"}, {"id", "lockedthrough", "rightsenforced"}},
  };
  return tables;
}

// Gives a name such as "accmain_outside"; ReadTrigger matches it against the catalogue through
// upper().
std::string TriggerName(const TWatchedTable& t) { return std::string(t.Table) + "_outside"; }

// A value as XML text: the three markup characters as references.
std::string Escaped(const std::string& value) {
  // The cast turns numbers and dates into text before replace. '&' is replaced innermost, first;
  // otherwise the '&' of an inserted "&lt;" would be escaped again into "&amp;lt;".
  return "replace(replace(replace(cast(" + value + " as varchar(8191)), '&', '&amp;'), '<', '&lt;'), '>', '&gt;')";
}

std::string KeyOf(const TWatchedTable& t, const char* row) {
  std::string key;
  for (const char* column : t.KeyColumns) {
    if (!key.empty()) key += " || ':' || ";
    // coalesce turns a null key part into '', so one null column does not make the whole
    // concatenated key null.
    key += "coalesce(" + std::string(row) + "." + column + ", '')";
  }
  return key;
}

// One <change> when the column differs: <old> where the old row had a value, <new> where the new one has.
std::string ColumnChange(const char* column) {
  const std::string o = std::string("OLD.") + column, n = std::string("NEW.") + column;
  // IS DISTINCT FROM counts null against a value as a difference and null against null as equal.
  // An insert therefore lists each non-null column with <new> only, and a delete with <old> only.
  return "IF (" + o + " IS DISTINCT FROM " + n + ") THEN c = c || '<change><field>" + column + "</field>' || " +
         "iif(" + o + " IS NULL, '', '<old>' || " + Escaped(o) + " || '</old>') || " + "iif(" + n +
         " IS NULL, '', '<new>' || " + Escaped(n) + " || '</new>') || '</change>'; ";
}

std::string TriggerSql(const TWatchedTable& t) {
  std::string sql = "CREATE OR ALTER TRIGGER " + TriggerName(t) + " FOR " + t.Table +
                    " ACTIVE AFTER INSERT OR UPDATE OR DELETE POSITION 32000 AS "
                    "DECLARE k VARCHAR(1000); DECLARE c BLOB SUB_TYPE TEXT; "
                    "BEGIN "
                    "IF (RDB$GET_CONTEXT('USER_SESSION', 'QV_SERVICE') IS NOT NULL) THEN EXIT; "
                    "k = '" + std::string(t.Table) + ":' || iif(DELETING, " + KeyOf(t, "OLD") + ", " + KeyOf(t, "NEW") + "); "
                    "c = '<change><field>change</field><new>' || iif(INSERTING, 'insert', iif(UPDATING, 'update', 'delete')) || '</new></change>'; ";
  for (const char* column : t.Columns) sql += ColumnChange(column);
  // Only the secret column's name is added when its value changed; its values never reach the
  // text.
  if (t.SecretColumn) {
    sql += std::string("IF (OLD.") + t.SecretColumn + " IS DISTINCT FROM NEW." + t.SecretColumn +
           ") THEN c = c || '<change><field>" + t.SecretColumn + "</field></change>'; ";
  }
  // A NULL userid and an empty operation set these entries apart from request entries; username is
  // the engine user and address the client address, or empty.
  sql += "INSERT INTO auditpending (ticket, \"AT\", userid, username, address, operation, entity, entitykey, changes) "
         "VALUES (gen_id(auditpending_ticket, 1), CURRENT_TIMESTAMP, NULL, CURRENT_USER, "
         "coalesce(RDB$GET_CONTEXT('SYSTEM', 'CLIENT_ADDRESS'), ''), '', '" + std::string(kOutsideChangeEntity) +
         "', :k, :c); END";
  return sql;
}

struct TTriggerState {
  bool Inactive = false;
  std::string Source;
};

// Returns nullopt when no trigger of that name exists; a null source reads as an empty string.
std::optional<TTriggerState> ReadTrigger(db::TTransaction& tr, const std::string& name) {
  db::TStatement row(tr,
                     "select coalesce(rdb$trigger_inactive, 0), rdb$trigger_source from rdb$triggers "
                     "where trim(rdb$trigger_name) = upper(?)");
  row.Open({name});
  if (!row.Fetch()) return std::nullopt;
  return TTriggerState{row.Integer(0) != 0, row.IsNull(1) ? std::string() : row.Text(1)};
}

}  // namespace

void CompleteOutsideChangeTriggers(db::TTransaction& tr, bool firstRun) {
  std::vector<TEntryText> found;
  for (const TWatchedTable& t : WatchedTables()) {
    if (!setup::TableExists(tr, t.Table)) continue;
    const std::string name = TriggerName(t);
    const std::optional<TTriggerState> before = ReadTrigger(tr, name);
    // Recreated every time, so an inactive or altered trigger is replaced by the current text at
    // each start.
    db::TStatement(tr, TriggerSql(t)).Execute();
    // On the first run there is no earlier state to judge, so nothing is recorded.
    if (firstRun) continue;
    const std::optional<TTriggerState> after = ReadTrigger(tr, name);
    std::string what;
    if (!before) what = "missing";
    else if (before->Inactive) what = "inactive";
    else if (after && before->Source != after->Source) what = "altered";
    // Gives, for example, key "trigger:users_outside" with the change trigger → "missing".
    if (!what.empty()) found.push_back({kOutsideChangeEntity, "trigger:" + name, TChanges().Added("trigger", what).Xml()});
  }
  // Appended in tr with an empty actor, so these entries commit together with the recreated
  // triggers.
  if (!found.empty()) AppendEntries(tr, TActor{"", std::string(), "", ""}, found);
}

}  // namespace qv::audit
