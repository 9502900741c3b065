// The audit trail's table, as a step of the schema upgrade (processor/setup/SchemaUpgrade.h).
#pragma once

namespace qv::db { class TTransaction; }

namespace qv::audit {

// Creates the table auditlog and its indexes where they are missing. A database that gets the
// table here starts with an empty chain.
void DefineAuditLog(db::TTransaction& tr);

}  // namespace qv::audit
