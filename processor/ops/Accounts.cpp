// Placeholder until the operations of this subject land: each answers the empty reply.
#include "processor/ops/Operations.h"

namespace qv::ops {
std::string GetChartOfAccounts(TContext&) { return {}; }
std::string CreateAccount(TContext&) { return {}; }
std::string ModifyAccount(TContext&) { return {}; }
}  // namespace qv::ops
