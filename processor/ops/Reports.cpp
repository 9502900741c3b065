// The ten reports: one table of what each report reads from its request and the query it runs.
// Every report answers with the data packet of its query's result (DataPacket.h); a failure
// leaves as an exception and becomes the report's failure reply in the dispatch table (the
// chart of accounts lets it through, the others answer the empty text).
#include "processor/ops/Reports.h"

#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>

#include "processor/ledger/AccountTotals.h"
#include "processor/ops/DataPacket.h"
#include "processor/ops/Operations.h"
#include "processor/xml/RequestDocument.h"

namespace qv::ops {
namespace {

// What a report takes from its request.
enum class TRequestUse {
  Ignored,  // not looked at: any body will do, even an empty one
  Parsed,   // must be a well-formed document; nothing is read from it
  Values,   // must be a document holding every element of TReport::Elements with a value
};

using TValues = std::map<std::string, std::string>;

struct TReport {
  std::string_view Path;
  TRequestUse Use;
  std::vector<std::string> Elements;  // read from the root, each required, in this order
  std::vector<std::string> Params;    // the elements bound to the statement's '?', in order
  std::string Sql;
  // Fills in the fixed fragments a request chooses (the voucher book's kinds); nullptr: none.
  std::string (*Compose)(const std::string& sql, const TValues& values) = nullptr;
  bool ReadsTotals = false;  // folds the pending totals first and reads in a snapshot taken after
};

// Voucher book: the kinds a request selects with the switch text "1", in this order.
struct TKindSwitch {
  const char* Element;
  const char* Condition;
};
constexpr TKindSwitch kKindSwitches[] = {
    {"dv", "vtype = 'DV'"},
    {"cv", "vtype = 'CV'"},
    {"jv", "vtype = 'JV'"},
};
constexpr std::string_view kKindsMarker = "/*kinds*/";

// The selected kinds joined by "or" as one more condition; none selected: every kind.
std::string WithKindCondition(const std::string& sql, const TValues& values) {
  std::string condition;
  for (const TKindSwitch& kind : kKindSwitches) {
    if (values.at(kind.Element) != "1") continue;
    if (!condition.empty()) condition += " or ";
    condition += kind.Condition;
  }
  std::string text = sql;
  text.replace(text.find(kKindsMarker), kKindsMarker.size(), condition.empty() ? "" : " and (" + condition + ")");
  return text;
}

// Receivable and payable accounts: the same query for the option key holding each prefix. The
// lines' sums per account come from the account totals (ledger/AccountTotals.h), one row per
// account under the name the sums are taken from, so the result is that of the same query over
// the lines themselves, value for value and type for type.
std::string PrefixBalanceSql(const std::string& optionKey) {
  return "select acccode,accname,opendb,opencr,cdebit,ccredit,totaldebit,totalcredit from ( SELECT accmain.acccode, "
         "accmain.accname, accmain.opendb, accmain.opencr, accmain.acctype, IIF(Sum(vouchersaccount.debit) IS NULL,0, "
         "Sum(vouchersaccount.debit)) AS cdebit, IIF(Sum(vouchersaccount.credit) IS NULL,0,Sum(vouchersaccount.credit)) "
         "AS ccredit, accmain.opendb+IIF(Sum(vouchersaccount.debit) IS NULL,0, Sum(vouchersaccount.debit)) AS "
         "totaldebit, accmain.opencr +  IIF(Sum(vouchersaccount.credit) IS NULL,0,Sum(vouchersaccount.credit)) AS "
         "totalcredit FROM accmain LEFT JOIN " + ledger::AllTimeTotalsSql("accmain.acccode") +
         " vouchersaccount ON accmain.acccode=vouchersaccount.acccode WHERE "
         "((accmain.ID) Not In (select pcode from accmain)) GROUP BY accmain.acccode, accmain.accname, accmain.opendb, "
         "accmain.opencr, accmain.acctype, vouchersaccount.acccode, accmain.orderkey ORDER BY accmain.orderkey ) as "
         "balance,(select RVALUE  from registery where rkey='" +
         optionKey + "') as reg where  acccode like reg.rvalue||'%'";
}

constexpr const char* kVoucherBookSql =
    "select vtype || '-' || cast(voucherno as varchar(100)) as voucher_, cast(voucherdate as date) as voucherdate, "
    "cast(acccode as varchar(50)) as acccode, cast(accname as varchar(50)) as accname, "
    "cast(description as varchar(100)) as description, credit, debit, vtype, voucherno "
    "from vouchersaccount "
    "where voucherdate >= ? and voucherdate <= ?/*kinds*/ "
    "order by voucherdate, vtype, voucherno";

// The account's balance brought forward (no accmain row: no such row): its opening amounts plus
// the whole-number sums of every line before the period, of any kind; then the account's lines
// in the period. The parts are joined without merging equal rows, so two identical lines of one
// voucher are both listed.
constexpr const char* kAccountLedgerSql =
    "select ' ' as voucherno_, cast(null as date) as voucherdate, ' ' as accode, "
    "' Opening Balance' as description, a.opencr + coalesce(b.credit, 0) as credit, "
    "a.opendb + coalesce(b.debit, 0) as debit, ' ' as vtype "
    "from accmain a, (select cast(sum(credit) as integer) as credit, cast(sum(debit) as integer) as debit "
    "from vouchersaccount where acccode = ? and voucherdate < ?) b "
    "where a.acccode = ? "
    "union all "
    "select vtype || '-' || cast(voucherno as varchar(100)), cast(voucherdate as date), "
    "cast(acccode as varchar(50)), cast(description as varchar(100)), credit, debit, vtype "
    "from vouchersaccount "
    "where acccode = ? and voucherdate >= ? and voucherdate <= ? "
    "order by 2";

// The cash account's balance brought forward as in the ledger, then the debit and credit
// voucher lines of every other account in the period.
constexpr const char* kCashBookSql =
    "select ' ' as voucherno_, cast(null as date) as voucherdate, ' ' as accode, ' ' as accname, "
    "' Opening Balance' as description, a.opencr + coalesce(b.credit, 0) as credit, "
    "a.opendb + coalesce(b.debit, 0) as debit, ' ' as vtype "
    "from accmain a, (select cast(sum(credit) as integer) as credit, cast(sum(debit) as integer) as debit "
    "from vouchersaccount where acccode = ? and voucherdate < ?) b "
    "where a.acccode = ? "
    "union all "
    "select vtype || '-' || cast(voucherno as varchar(100)), cast(voucherdate as date), "
    "cast(acccode as varchar(50)), cast(accname as varchar(50)), cast(description as varchar(100)), "
    "credit, debit, vtype "
    "from vouchersaccount "
    "where acccode <> ? and (vtype = 'CV' or vtype = 'DV') and voucherdate >= ? and voucherdate <= ? "
    "order by 2";

// Every leaf account with the sums of its lines in the period (lines without a date count in
// every period) and the totals of the two forms below. The sums per account come from the account
// totals (ledger/AccountTotals.h) before they meet the chart; an account whose lines all lie
// outside the period is listed with zero sums (leaving it out would drop its opening amounts).
std::string PeriodBalanceSql(const std::string& totalDebit, const std::string& totalCredit) {
  return "select a.acccode, a.accname, a.opendb, a.opencr, "
         "coalesce(v.debit, 0) as cdebit, coalesce(v.credit, 0) as ccredit, " +
         totalDebit + " as totaldebit, " + totalCredit + " as totalcredit "
         "from accmain a left join "
         + ledger::PeriodTotalsSql("a.acccode") + " v "
         "on v.acccode = a.acccode "
         "where a.id not in (select pcode from accmain) "
         "order by a.orderkey";
}
// With balance: the sums as whole numbers added to the opening amounts.
const std::string kWithBalanceSql = PeriodBalanceSql("a.opendb + cast(coalesce(v.debit, 0) as integer)",
                                                     "a.opencr + cast(coalesce(v.credit, 0) as integer)");
// Without balance: the sums as whole numbers alone.
const std::string kWithoutBalanceSql =
    PeriodBalanceSql("cast(coalesce(v.debit, 0) as integer)", "cast(coalesce(v.credit, 0) as integer)");

enum TReportId {
  ChartOfAccounts, OpeningBalances, AccountReceiveable, AccountPayable, VoucherBook, AccountLedger, CashBook,
  BalanceSheet, TrialBalanceWithBalance, TrialBalanceWithoutBalance,
};

// The ten reports, in the order of TReportId.
const std::vector<std::string> kPeriod = {"from", "to"};
const std::vector<std::string> kAccountPeriod = {"from", "to", "acccode"};
// Bound in this order: the brought-forward sums, its account, then the lines of the period.
const std::vector<std::string> kBroughtForwardParams = {"acccode", "from", "acccode", "acccode", "from", "to"};

// The ten reports, in the order of TReportId.
const TReport kReports[] = {
    {"/ReportChartOfAccounts", TRequestUse::Ignored, {}, {},
     "SELECT acccode, accname, acctype, description FROM accmain order by orderkey"},
    {"/ReportOpeningBalances", TRequestUse::Parsed, {}, {},
     "SELECT acccode, accname, acctype, opendb, opencr, isenabled FROM accmain order by orderkey"},
    {"/ReportAccountReceiveable", TRequestUse::Parsed, {}, {}, PrefixBalanceSql("accreceiveable"), nullptr, true},
    {"/ReportAccountPayable", TRequestUse::Parsed, {}, {}, PrefixBalanceSql("accpayable"), nullptr, true},
    {"/ReportVoucherBook", TRequestUse::Values, {"from", "to", "dv", "cv", "jv"}, kPeriod, kVoucherBookSql,
     WithKindCondition},
    {"/ReportAccountLedger", TRequestUse::Values, kAccountPeriod, kBroughtForwardParams, kAccountLedgerSql},
    {"/ReportCashBook", TRequestUse::Values, kAccountPeriod, kBroughtForwardParams, kCashBookSql},
    {"/ReportBalanceSheet", TRequestUse::Values, kPeriod, kPeriod, kWithBalanceSql, nullptr, true},
    {"/ReportTrialBalanceWithBalance", TRequestUse::Values, kPeriod, kPeriod, kWithBalanceSql, nullptr, true},
    {"/ReportTrialBalanceWithoutBalance", TRequestUse::Values, kPeriod, kPeriod, kWithoutBalanceSql, nullptr, true},
};
static_assert(std::size(kReports) == TrialBalanceWithoutBalance + 1);

TValues ReadRequest(const std::string& request, const TReport& report) {
  TValues values;
  if (report.Use == TRequestUse::Ignored) return values;
  const xml::TRequestDocument doc(request);
  for (const std::string& name : report.Elements) values[name] = xml::ReadRequired(doc.Root(), name.c_str());
  return values;
}

TReportStatement StatementFor(const TReport& report, const std::string& request) {
  const TValues values = ReadRequest(request, report);
  TReportStatement result{report.Compose ? report.Compose(report.Sql, values) : report.Sql, {}};
  for (const std::string& name : report.Params) result.Params.emplace_back(values.at(name));
  return result;
}

std::string Run(TContext& ctx, TReportId id) {
  const TReport& report = kReports[id];
  const TReportStatement query = StatementFor(report, ctx.Request);
  std::optional<db::TTransaction> view;
  if (report.ReadsTotals) {
    ledger::TryFoldTotals(ctx.Tr().Attachment());
    view.emplace(ctx.Tr().Attachment(), true);
  }
  db::TStatement statement(view ? *view : ctx.Tr(), query.Sql);
  statement.Open(query.Params);
  std::string packet = WriteDataPacket(statement);
  statement.Close();
  return packet;
}

}  // namespace

TReportStatement ReportStatement(std::string_view path, const std::string& request) {
  for (const TReport& report : kReports) {
    if (report.Path == path) return StatementFor(report, request);
  }
  throw std::out_of_range("No report at " + std::string(path));
}

std::string ReportChartOfAccounts(TContext& ctx) { return Run(ctx, ChartOfAccounts); }
std::string ReportVoucherBook(TContext& ctx) { return Run(ctx, VoucherBook); }
std::string ReportAccountLedger(TContext& ctx) { return Run(ctx, AccountLedger); }
std::string ReportCashBook(TContext& ctx) { return Run(ctx, CashBook); }
std::string ReportOpeningBalances(TContext& ctx) { return Run(ctx, OpeningBalances); }
std::string ReportAccountReceiveable(TContext& ctx) { return Run(ctx, AccountReceiveable); }
std::string ReportAccountPayable(TContext& ctx) { return Run(ctx, AccountPayable); }
std::string ReportBalanceSheet(TContext& ctx) { return Run(ctx, BalanceSheet); }
std::string ReportTrialBalanceWithBalance(TContext& ctx) { return Run(ctx, TrialBalanceWithBalance); }
std::string ReportTrialBalanceWithoutBalance(TContext& ctx) { return Run(ctx, TrialBalanceWithoutBalance); }

}  // namespace qv::ops
