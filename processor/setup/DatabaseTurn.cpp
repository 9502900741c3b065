#include "processor/setup/DatabaseTurn.h"

#include "processor/db/DbError.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/setup/SchemaCatalog.h"

namespace qv::setup {
namespace {

constexpr const char* kCreateTurns =
    "CREATE TABLE qvturns ("
    " job    VARCHAR(31) CHARACTER SET ASCII NOT NULL PRIMARY KEY,"
    " takenat TIMESTAMP)";

// Updates the job's row (taking its lock), or makes the row on the job's first turn.
constexpr const char* kTakeTurn =
    "update or insert into qvturns (job, takenat) values (?, current_timestamp) matching (job)";

// A turn that lasts longer than this is stuck (a holder that stopped answering): a failure.
constexpr db::TLockTimeout kLongestWait{30};

// The turn went to another process, which has ended its round by now.
bool LostRace(const db::TDbError& e) { return !e.IsLockTimeout() && (e.IsUpdateConflict() || e.IsUniqueViolation()); }

}  // namespace

void DefineTurns(db::TTransaction& tr) { EnsureTable(tr, "qvturns", kCreateTurns); }

bool RunInTurn(db::TAttachment& attachment, const std::string& job,
               const std::function<void(db::TTransaction&)>& work) {
  for (int attempt = 0; attempt < kTurnAttempts; ++attempt) {
    db::TTransaction tr(attachment, kLongestWait);
    try {
      db::TStatement(tr, kTakeTurn).Execute({job});
    } catch (const db::TDbError& e) {
      if (!LostRace(e)) throw;
      continue;  // rolled back by ~TTransaction
    }
    work(tr);
    tr.Commit();
    return true;
  }
  return false;
}

}  // namespace qv::setup
