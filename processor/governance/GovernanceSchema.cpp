/*
 * Defines the settings, rights and period-slot tables, and fills their rows, as Define and
 * Complete pairs for the schema upgrade. Each Define creates its table through EnsureTable. Each
 * Complete inserts rows guarded by "not exists", so a rerun adds only the rows that are missing.
 */
#include "processor/governance/GovernanceSchema.h"

#include <string>
#include <string_view>

#include "processor/QVProcessor.h"
#include "processor/db/Statement.h"
#include "processor/governance/PeriodLock.h"
#include "processor/setup/SchemaCatalog.h"

namespace qv::governance {
namespace {

constexpr const char* kCreateSettings =
    "CREATE TABLE qvsettings ("
    " id INTEGER NOT NULL PRIMARY KEY,"
    " lockedthrough DATE,"
    " rightsenforced SMALLINT DEFAULT 0 NOT NULL)";
// Selecting from the one-row rdb$database yields at most one insert. It happens only while
// qvsettings is empty, whatever id an existing row has.
constexpr const char* kInsertSettingsRow =
    "insert into qvsettings (id, lockedthrough, rightsenforced) "
    "select 1, null, 0 from rdb$database where not exists (select 1 from qvsettings)";

constexpr const char* kCreateRights =
    "CREATE TABLE qvrights ("
    " rollid INTEGER NOT NULL,"
    " operation VARCHAR(63) CHARACTER SET ASCII NOT NULL,"
    " CONSTRAINT qvrights_key PRIMARY KEY (rollid, operation))";
// The path is bound twice: once as the inserted value and once for the existence test. The cast
// gives the parameter a type. distinct keeps a repeated role id from inserting the same pair
// twice.
constexpr const char* kGrantToEveryRole =
    "insert into qvrights (rollid, operation) "
    "select distinct r.rollid, cast(? as varchar(63) character set ascii) from qvroles r "
    "where r.rollid is not null and not exists "
    "(select 1 from qvrights x where x.rollid = r.rollid and x.operation = ?)";

constexpr const char* kCreatePeriodSlots =
    "CREATE TABLE qvperiodslots ("
    " slot INTEGER NOT NULL PRIMARY KEY,"
    " touched BIGINT DEFAULT 0 NOT NULL)";
constexpr const char* kInsertPeriodSlot =
    "insert into qvperiodslots (slot, touched) select cast(? as integer), 0 from rdb$database "
    "where not exists (select 1 from qvperiodslots where slot = ?)";

}  // namespace

void DefineSettings(db::TTransaction& tr) { setup::EnsureTable(tr, "qvsettings", kCreateSettings); }

void CompleteSettings(db::TTransaction& tr, bool /*firstRun*/) { db::TStatement(tr, kInsertSettingsRow).Execute(); }

void DefineRights(db::TTransaction& tr) { setup::EnsureTable(tr, "qvrights", kCreateRights); }

void CompleteRights(db::TTransaction& tr, bool firstRun) {
  if (!firstRun) return;
  db::TStatement grant(tr, kGrantToEveryRole);
  // One prepared statement runs once for each path of the dispatch table.
  for (std::string_view path : TQVProcessor::OperationPaths()) grant.Execute({std::string(path), std::string(path)});
}

}  // namespace qv::governance

namespace qv::governance {

void DefinePeriodSlots(db::TTransaction& tr) { setup::EnsureTable(tr, "qvperiodslots", kCreatePeriodSlots); }

void CompletePeriodSlots(db::TTransaction& tr, bool /*firstRun*/) {
  db::TStatement insert(tr, kInsertPeriodSlot);
  // Fills slots 0 to kWriterSlots - 1, the range from which kHoldSlot's mod(current_connection,
  // 64) picks.
  for (int slot = 0; slot < kWriterSlots; ++slot) insert.Execute({std::to_string(slot), std::to_string(slot)});
}

}  // namespace qv::governance
