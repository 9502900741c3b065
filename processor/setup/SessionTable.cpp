/*
 * Makes sure the sessions table and its userstamp column exist, each in a transaction committed on
 * its own, so the column check sees a committed table. When either part fails with a database
 * error other than a lost connection, a fresh check decides the outcome. If both the table and the
 * column are there, another instance won the race and the error is dropped.
 */
#include "processor/setup/SessionTable.h"

#include "processor/db/DbError.h"
#include "processor/db/Transaction.h"
#include "processor/setup/SchemaCatalog.h"

namespace qv::setup {
namespace {

constexpr const char* kCreateSessionTable =
    "CREATE TABLE qvsessions ("
    " sessionhash CHAR(64) CHARACTER SET ASCII NOT NULL PRIMARY KEY,"
    " userid VARCHAR(20) CHARACTER SET ASCII NOT NULL,"
    " peeraddress VARCHAR(64) CHARACTER SET ASCII NOT NULL,"
    " createdat TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL,"
    " lastusedat TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL,"
    " userstamp VARCHAR(64) CHARACTER SET ASCII)";
// A table made before sessions were tied to their user rows gets the column; its sessions, which
// have no stamp, are refused.
constexpr const char* kAddUserStamp = "ALTER TABLE qvsessions ADD userstamp VARCHAR(64) CHARACTER SET ASCII";

bool Complete(db::TAttachment& attachment) {
  // A new transaction is used so it sees what other instances have committed since the failure.
  db::TTransaction check(attachment, true);
  return TableExists(check, kSessionTable) && ColumnExists(check, kSessionTable, "userstamp");
}

}  // namespace

void EnsureSessionTable(db::TAttachment& attachment) {
  try {
    {
      db::TTransaction tr(attachment);
      EnsureTable(tr, kSessionTable, kCreateSessionTable);
      tr.Commit();
    }
    db::TTransaction tr(attachment);
    EnsureColumn(tr, kSessionTable, "userstamp", kAddUserStamp);
    tr.Commit();
  } catch (const db::TDbError& e) {
    if (e.IsConnectionLost()) throw;
    if (!Complete(attachment)) throw;
  }
}

}  // namespace qv::setup
