// Placeholder until the operations of this subject land: each answers the empty reply.
#include "processor/ops/Operations.h"

namespace qv::ops {
std::string RequestBackup(TContext&) { return {}; }
std::string GetBackups(TContext&) { return {}; }
std::string RequestRestore(TContext&) { return {}; }
}  // namespace qv::ops
