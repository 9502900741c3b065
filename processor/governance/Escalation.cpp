/*
 * Compares operation paths held through roles, read in the request's transaction, against the
 * caller's rights. It throws TNotPermitted at the first path the caller lacks. Only paths that
 * Counts accepts are compared, so always-allowed paths, and stored paths missing from the dispatch
 * table, never block a change.
 */
#include "processor/governance/Escalation.h"

#include <algorithm>

#include "processor/QVProcessor.h"
#include "processor/db/Statement.h"
#include "processor/governance/Refusal.h"
#include "processor/governance/RightsCache.h"

namespace qv::governance {
namespace {

constexpr const char* kHeldRights =
    "select distinct r.operation from qvrolesassigned a join qvrights r on r.rollid = a.rollid where a.userid = ?";
constexpr const char* kGrantedRights = "select distinct operation from qvrights";

// A right that means something: a path of the dispatch table that sessions do not always pass.
bool Counts(const std::string& path) {
  const auto paths = TQVProcessor::OperationPaths();
  return !AlwaysAllowed(path) && std::find(paths.begin(), paths.end(), path) != paths.end();
}

}  // namespace

std::set<std::string> RightsHeldBy(db::TTransaction& tr, const std::string& userId) {
  std::set<std::string> rights;
  // An empty id reads no rows, so EnsureHoldsEverythingOf finds nothing to check.
  if (userId.empty()) return rights;
  db::TStatement list(tr, kHeldRights);
  list.Open({userId});
  while (list.Fetch()) rights.insert(list.Text(0));
  return rights;
}

void EnsureHoldsEverythingOf(db::TTransaction& tr, const std::set<std::string>& callerRights,
                             const std::string& targetId) {
  EnsureHoldsAll(callerRights, RightsHeldBy(tr, targetId), targetId);
}

void EnsureHoldsAll(const std::set<std::string>& callerRights, const std::set<std::string>& given,
                    const std::string& target) {
  for (const std::string& path : given) {
    if (Counts(path) && !callerRights.count(path)) throw TNotPermitted(target);
  }
}

void EnsureHoldsEveryRight(db::TTransaction& tr, const std::set<std::string>& callerRights) {
  db::TStatement granted(tr, kGrantedRights);
  granted.Open();
  while (granted.Fetch()) {
    const std::string path = granted.Text(0);
    // The refusal names no user or role, since this check covers every right that any role holds.
    if (Counts(path) && !callerRights.count(path)) throw TNotPermitted("");
  }
}

}  // namespace qv::governance
