// Placeholder until the operations of this subject land: each answers the empty reply.
#include "processor/ops/Operations.h"

namespace qv::ops {
std::string GetOptions(TContext&) { return {}; }
std::string ModifyOptions(TContext&) { return {}; }
}  // namespace qv::ops
