/*
 * Answers who holds the Administrator role through role assignments, as the caller's transaction
 * sees them. It also builds the start-up line that describes the rights mode from the settings
 * row.
 */
#include "processor/governance/Administrators.h"

#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/governance/AdminGuard.h"

namespace qv::governance {
namespace {

constexpr const char* kHolds =
    "select 1 from qvrolesassigned a join qvroles r on r.rollid = a.rollid "
    "where a.userid = ? and r.roll = 'Administrator'";
constexpr const char* kHolders =
    "select distinct a.userid from qvrolesassigned a join qvroles r on r.rollid = a.rollid "
    "where r.roll = 'Administrator' and a.userid is not null";

}  // namespace

bool HoldsAdministratorRole(db::TTransaction& tr, const std::string& userId) {
  if (userId.empty()) return false;
  // kHolds returns a row only when such an assignment exists, so any value at all means the role
  // is held.
  return db::QueryValue(tr, kHolds, {userId}).has_value();
}

std::unordered_set<std::string> AdministratorIds(db::TTransaction& tr) {
  std::unordered_set<std::string> ids;
  db::TStatement list(tr, kHolders);
  // The query excludes null user ids, so Text never adds the empty string it returns for NULL.
  list.Open();
  while (list.Fetch()) ids.insert(list.Text(0));
  return ids;
}

std::string RightsAtStart(db::TAttachment& attachment) {
  // Uses a short read-only transaction of its own, committed as soon as the flag is read.
  db::TTransaction tr(attachment, true);
  const bool enforced = RightsEnforced(tr);
  tr.Commit();
  if (enforced) return "Operation rights enforced: each user runs only the operations the user's roles are granted";
  return "Operation rights off: every user may run every operation of the clients' protocol, restores included; "
         "only holders of the Administrator role run the administrative operations (users' access, role rights, "
         "period lock, audit trail, books check, totals rebuild)";
}

}  // namespace qv::governance
