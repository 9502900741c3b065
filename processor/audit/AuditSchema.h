// The audit trail's table, as a step of the schema upgrade (processor/setup/SchemaUpgrade.h).
#pragma once

namespace qv::db { class TTransaction; }

namespace qv::audit {

// Creates the table auditlog with its indexes, and auditpending with the sequence of its
// tickets, where they are missing (AuditChain.h tells what each holds). A database that gets the
// tables here starts with an empty chain.
void DefineAuditLog(db::TTransaction& tr);

}  // namespace qv::audit
