// Changes made around the service: triggers on the tables of the books (accounts with their
// opening balances, the vouchers and their lines, users, roles and their rights, options and the
// service's settings) write every insert, update and delete that does not come from the service
// into auditpending as an entry of its own kind (entity "outside-change", key "<table>:<row>",
// changes: the kind of change and each changed column's old and new value, a password as its
// field only). The sealer chains them like every other entry, and the books check lists each one
// as an "outside-change" finding until an administrator acknowledges it.
//
// The service marks each attachment it opens with the session context variable QV_SERVICE
// (db::TAttachment); the triggers leave rows written through a marked attachment alone, so the
// service's own writes pay one context lookup per row. isql, another program or a direct write
// does not carry the mark. Such an entry's time is the writing process's local clock (the engine
// knows no other); its user is the engine user the program attached as.
//
// The triggers are put in place at every start (a schema step's Complete). One found missing,
// switched off or altered on a database that had them is itself recorded as an outside change
// (key "trigger:<name>") before it is made anew.
#pragma once

namespace qv::db { class TTransaction; }

namespace qv::audit {

inline constexpr const char* kOutsideChangeEntity = "outside-change";

// The schema step's Complete: every table's trigger made anew, what had changed recorded.
void CompleteOutsideChangeTriggers(db::TTransaction& tr, bool firstRun);

}  // namespace qv::audit
