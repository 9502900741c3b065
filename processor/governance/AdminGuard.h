// The guards that keep an office from locking itself out: a change of rights, of role
// assignments or of a user's enabled state is refused when afterwards nobody could undo it.
// Each guarded change first writes the settings row (HoldSettingsRow), so two such changes at
// the same moment cannot each count on the other's administrator: the second one fails with the
// engine's update conflict instead.
#pragma once
#include <stdexcept>

namespace qv::db { class TTransaction; }

namespace qv::governance {

class TLockOut : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether rights are enforced, as tr sees it.
bool RightsEnforced(db::TTransaction& tr);
// Writes the settings row in tr, so concurrent guarded changes exclude each other.
void HoldSettingsRow(db::TTransaction& tr);
// With rights enforced: some enabled user still holds both "/UpdateRoleRights" and
// "/UpdateUserRoles" through a role. Throws TLockOut otherwise.
void EnsureRightsAdministrable(db::TTransaction& tr);
// Some enabled user can still enable and disable users: with rights enforced one who holds
// "/SetUserEnabled", without them any enabled user. Throws TLockOut otherwise.
void EnsureEnabledAdministrator(db::TTransaction& tr);

}  // namespace qv::governance
