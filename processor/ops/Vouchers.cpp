// Placeholder until the operations of this subject land: each answers the empty reply.
#include "processor/ops/Operations.h"

namespace qv::ops {
std::string CreateDebitVoucher(TContext&) { return {}; }
std::string CreateCreditVoucher(TContext&) { return {}; }
std::string CreateJournalVoucher(TContext&) { return {}; }
std::string ModifyDebitVoucher(TContext&) { return {}; }
std::string ModifyCreditVoucher(TContext&) { return {}; }
std::string ModifyJournalVoucher(TContext&) { return {}; }
}  // namespace qv::ops
