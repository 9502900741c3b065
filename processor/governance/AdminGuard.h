// The guards that keep an office from locking itself out: a change of rights, of role
// assignments or of a user's enabled state is refused when afterwards nobody could undo it.
// Each guarded change first writes the settings row (HoldSettingsRow), so two such changes at
// the same moment cannot each count on the other's administrator: the second one fails with the
// engine's update conflict instead.
#pragma once
#include <string>

#include "processor/governance/Refusal.h"

namespace qv::db { class TTransaction; }

namespace qv::governance {

// A change refused because it would leave nobody able to undo it; answered in the operation's
// own failure style, and recorded as a refusal.
class TLockOut : public TRefusal {
 public:
  explicit TLockOut(const std::string& message) : TRefusal(message, "", false) {}
};

// Whether rights are enforced, as tr sees it.
bool RightsEnforced(db::TTransaction& tr);
// Writes the settings row in tr, so concurrent guarded changes exclude each other.
void HoldSettingsRow(db::TTransaction& tr);
// With rights enforced: some enabled user still holds both "/UpdateRoleRights" and
// "/UpdateUserRoles" through a role. Throws TLockOut otherwise.
void EnsureRightsAdministrable(db::TTransaction& tr);
// Some enabled administrator is left: with rights enforced an enabled user who holds
// "/UpdateRoleRights" (and so can give back any other right), without them an enabled holder of
// the Administrator role (who alone may enable users again). Throws TLockOut otherwise.
void EnsureEnabledAdministrator(db::TTransaction& tr);

}  // namespace qv::governance
