// Every operation of the request processor, by subject. The dispatch table in QVProcessor.cpp
// maps the request paths to these functions together with each one's failure style.
#pragma once
#include <string>

#include "processor/ops/Context.h"

namespace qv::ops {

// Login.cpp
std::string Login(TContext& ctx);
std::string Logout(TContext& ctx);

// Users.cpp
std::string GetUsers(TContext& ctx);
std::string CreateUser(TContext& ctx);
std::string ModifyUser(TContext& ctx);   // lists the users without descriptions
std::string DeleteUser(TContext& ctx);   // the same list
std::string GetUserRoles(TContext& ctx);
std::string UpdateUserRoles(TContext& ctx);
std::string ChangePassword(TContext& ctx);

// Options.cpp
std::string GetOptions(TContext& ctx);
std::string ModifyOptions(TContext& ctx);

// Accounts.cpp
std::string GetChartOfAccounts(TContext& ctx);
std::string CreateAccount(TContext& ctx);
std::string ModifyAccount(TContext& ctx);

// OpeningBalances.cpp
std::string GetOpeningBalances(TContext& ctx);
std::string UpdateOpeningBalances(TContext& ctx);

// Vouchers.cpp
std::string CreateDebitVoucher(TContext& ctx);
std::string CreateCreditVoucher(TContext& ctx);
std::string CreateJournalVoucher(TContext& ctx);
std::string ModifyDebitVoucher(TContext& ctx);
std::string ModifyCreditVoucher(TContext& ctx);
std::string ModifyJournalVoucher(TContext& ctx);

// VoucherSearch.cpp
std::string SearchVouchers(TContext& ctx);
std::string FetchVoucher(TContext& ctx);

// Reports.cpp
std::string ReportChartOfAccounts(TContext& ctx);
std::string ReportVoucherBook(TContext& ctx);
std::string ReportAccountLedger(TContext& ctx);
std::string ReportCashBook(TContext& ctx);
std::string ReportOpeningBalances(TContext& ctx);
std::string ReportAccountReceiveable(TContext& ctx);
std::string ReportAccountPayable(TContext& ctx);
std::string ReportBalanceSheet(TContext& ctx);
std::string ReportTrialBalanceWithBalance(TContext& ctx);
std::string ReportTrialBalanceWithoutBalance(TContext& ctx);

// Backups.cpp
std::string RequestBackup(TContext& ctx);
std::string GetBackups(TContext& ctx);
std::string RequestRestore(TContext& ctx);

// audit/TrailOperations.cpp
std::string GetAuditTrail(TContext& ctx);
std::string CheckBooks(TContext& ctx);

// audit/AuditFindings.cpp
std::string AcknowledgeAuditFinding(TContext& ctx);

// UserAccess.cpp
std::string SetUserEnabled(TContext& ctx);
std::string ResetUserPassword(TContext& ctx);

// governance/PeriodLock.cpp
std::string GetPeriodLock(TContext& ctx);
std::string SetPeriodLock(TContext& ctx);

// governance/RoleRights.cpp
std::string GetRoleRights(TContext& ctx);
std::string UpdateRoleRights(TContext& ctx);

// ledger/TotalsOperations.cpp
std::string RebuildTotals(TContext& ctx);

}  // namespace qv::ops
