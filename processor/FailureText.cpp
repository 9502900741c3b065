/*
 * Classifies a failure as out of space by its exception type, and for such failures hides the
 * message behind kNoDiskSpace.
 */
#include "processor/FailureText.h"

#include "platform/SystemError.h"
#include "processor/audit/HeadJournal.h"
#include "processor/db/DbError.h"

namespace qv {

bool IsOutOfSpace(const std::exception& e) {
  if (const auto* db = dynamic_cast<const db::TDbError*>(&e)) return db->IsOutOfSpace();
  // A used-up quota (EDQUOT) counts the same as a full file system (ENOSPC).
  if (const auto* os = dynamic_cast<const os::TSystemError*>(&e)) return os->Error() == ENOSPC || os->Error() == EDQUOT;
  return false;
}

std::string FailureText(const std::exception& e, audit::IHeadJournal* journal) {
  if (!IsOutOfSpace(e)) return e.what();
  if (journal) journal->Note(std::string("Not enough disk space: ") + e.what());
  return kNoDiskSpace;
}

}  // namespace qv
