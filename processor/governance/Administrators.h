// The Administrator role (the role named "Administrator" in qvroles): while operation rights are
// off, its holders alone run the administrative operations and alone grant or take away the role
// itself; every other operation stays open to every user. With rights on, the rights decide.
#pragma once
#include <string>
#include <unordered_set>

namespace qv::db { class TAttachment; class TTransaction; }

namespace qv::governance {

inline constexpr const char* kAdministratorRole = "Administrator";

// A condition on a users row aliased u: the user holds the Administrator role.
inline constexpr const char* kHoldsAdministratorRole =
    "exists (select 1 from qvrolesassigned a join qvroles r on r.rollid = a.rollid "
    "where a.userid = u.userid and r.roll = 'Administrator')";

// Whether the user (by id, as text) holds the Administrator role, as tr sees it.
bool HoldsAdministratorRole(db::TTransaction& tr, const std::string& userId);
// The ids of every user holding the role (enabled or not), as tr sees them.
std::unordered_set<std::string> AdministratorIds(db::TTransaction& tr);

// The line the service log gets at start: who may run what, with rights on or off as the
// database says now.
std::string RightsAtStart(db::TAttachment& attachment);

}  // namespace qv::governance
