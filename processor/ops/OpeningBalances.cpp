// Placeholder until the operations of this subject land: each answers the empty reply.
#include "processor/ops/Operations.h"

namespace qv::ops {
std::string GetOpeningBalances(TContext&) { return {}; }
std::string UpdateOpeningBalances(TContext&) { return {}; }
}  // namespace qv::ops
