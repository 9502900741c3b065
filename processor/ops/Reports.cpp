// Placeholder until the operations of this subject land: each answers the empty reply.
#include "processor/ops/Operations.h"

namespace qv::ops {
std::string ReportChartOfAccounts(TContext&) { return {}; }
std::string ReportVoucherBook(TContext&) { return {}; }
std::string ReportAccountLedger(TContext&) { return {}; }
std::string ReportCashBook(TContext&) { return {}; }
std::string ReportOpeningBalances(TContext&) { return {}; }
std::string ReportAccountReceiveable(TContext&) { return {}; }
std::string ReportAccountPayable(TContext&) { return {}; }
std::string ReportBalanceSheet(TContext&) { return {}; }
std::string ReportTrialBalanceWithBalance(TContext&) { return {}; }
std::string ReportTrialBalanceWithoutBalance(TContext&) { return {}; }
}  // namespace qv::ops
