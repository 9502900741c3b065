// Placeholder until the operations of this subject land: each answers the empty reply.
#include "processor/ops/Operations.h"

namespace qv::ops {
std::string GetUsers(TContext&) { return {}; }
std::string CreateUser(TContext&) { return {}; }
std::string ModifyUser(TContext&) { return {}; }
std::string DeleteUser(TContext&) { return {}; }
std::string GetUserRoles(TContext&) { return {}; }
std::string UpdateUserRoles(TContext&) { return {}; }
std::string ChangePassword(TContext&) { return {}; }
}  // namespace qv::ops
