// No one gains through an administrative operation what they do not hold already.
//
// With rights enforced a caller may not reset the password of, enable or disable, or change the
// roles of a user who holds any right the caller lacks (that user could be taken over, or locked
// out, by someone weaker); may not leave a user holding, through new roles, a right the caller
// lacks; may not give a role a right the caller lacks; and may switch enforcement off only while
// holding every right some role holds, since then every user may run every operation.
// With rights off only holders of the Administrator role may grant or take away that role.
// Each rule throws TNotPermitted naming the user or role aimed at. The caller's rights are read
// in the request's own transaction, so they are those the change itself is checked against.
#pragma once
#include <set>
#include <string>

namespace qv::db { class TTransaction; }

namespace qv::governance {

// The operation paths the user holds through its roles.
std::set<std::string> RightsHeldBy(db::TTransaction& tr, const std::string& userId);

// The caller holds every right the target user holds now (nothing to check for the caller itself).
void EnsureHoldsEverythingOf(db::TTransaction& tr, const std::set<std::string>& callerRights,
                             const std::string& targetId);
// Every path in given is among the caller's rights; target names the role for the refusal.
void EnsureHoldsAll(const std::set<std::string>& callerRights, const std::set<std::string>& given,
                    const std::string& target);
// Every path that some role holds is among the caller's rights (switching enforcement off); the
// paths every session may always run do not count.
void EnsureHoldsEveryRight(db::TTransaction& tr, const std::set<std::string>& callerRights);

}  // namespace qv::governance
