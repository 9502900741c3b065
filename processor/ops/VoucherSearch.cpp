// Placeholder until the operations of this subject land: each answers the empty reply.
#include "processor/ops/Operations.h"

namespace qv::ops {
std::string SearchVouchers(TContext&) { return {}; }
std::string FetchVoucher(TContext&) { return {}; }
}  // namespace qv::ops
