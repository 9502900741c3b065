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
    " lastusedat TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL)";

}  // namespace

void EnsureSessionTable(db::TAttachment& attachment) {
  try {
    db::TTransaction tr(attachment);
    EnsureTable(tr, kSessionTable, kCreateSessionTable);
    tr.Commit();
  } catch (const db::TDbError& e) {
    if (e.IsConnectionLost()) throw;
    db::TTransaction check(attachment, true);
    if (!TableExists(check, kSessionTable)) throw;
  }
}

}  // namespace qv::setup
