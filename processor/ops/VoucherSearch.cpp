// "/SearchVouchers" lists the vouchers of one kind that match a set of filters, one entry per
// voucher with the total of all its lines; "/FetchVoucher" returns the lines of one voucher.
// Both are read-only; every failure (including an unknown "vtype" or "amountoption") becomes the
// empty reply through the dispatch table. The kind and the comparison are chosen from fixed
// tables: only their SQL fragments reach the statement text, every request value is bound.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "processor/db/Statement.h"
#include "processor/ops/Operations.h"
#include "processor/ops/VoucherKinds.h"
#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"

namespace qv::ops {
namespace {

// The comparisons "amountoption" may name, matched exactly; the SQL operator is taken from here.
struct TComparison {
  std::string_view Option;
  const char* Sql;
};
constexpr TComparison kComparisons[] = {
    {"=", "="}, {"<>", "<>"}, {"<", "<"}, {"<=", "<="}, {">", ">"}, {">=", ">="},
};

const char* ComparisonSql(std::string_view option) {
  for (const TComparison& c : kComparisons) {
    if (c.Option == option) return c.Sql;
  }
  throw std::runtime_error("Unknown amount option");
}

const TVoucherKind& KindOf(const std::string& vtype) {
  const TVoucherKind* kind = FindVoucherKind(vtype);
  if (!kind) throw std::runtime_error("Unknown voucher type");
  return *kind;
}

// --- Search ---

struct TSearchFilter {
  std::string DateFrom;
  std::string DateTo;
  std::optional<std::string> VoucherNo;
  std::optional<std::string> AccCode;
  std::optional<std::string> Amount;
  const char* Comparison = nullptr;  // set when Amount is
};

// One row per voucher that has lines: number, date, description and the sum of the kind's
// total column over all its lines (also when it was found through one line's account code).
std::string SearchSql(const TVoucherKind& kind, const TSearchFilter& filter) {
  std::string sql = std::string("select m.voucherno, m.voucherdate, m.description, sum(d.") + kind.TotalColumn +
                    ") as total from " + kind.Master + " m join " + kind.Detail +
                    " d on d.voucherno = m.voucherno where ";
  if (filter.VoucherNo) sql += "m.voucherno = ? and ";
  if (filter.AccCode) sql += std::string("m.voucherno in (select l.voucherno from ") + kind.Detail + " l where l.acccode = ?) and ";
  sql += "m.voucherdate >= ? and m.voucherdate <= ? group by m.voucherno, m.description, m.voucherdate";
  if (filter.Amount) sql += std::string(" having sum(d.") + kind.TotalColumn + ") " + filter.Comparison + " ?";
  return sql;
}

std::vector<db::TParam> SearchParams(const TSearchFilter& filter) {
  std::vector<db::TParam> params;
  if (filter.VoucherNo) params.push_back(filter.VoucherNo);
  if (filter.AccCode) params.push_back(filter.AccCode);
  params.push_back(filter.DateFrom);
  params.push_back(filter.DateTo);
  if (filter.Amount) params.push_back(filter.Amount);
  return params;
}

// --- Fetch ---

// The line columns of the kind; lines whose account code has no account are left out.
std::string FetchSql(const TVoucherKind& kind) {
  std::string sql = "select d.acccode, a.accname, d.description";
  for (const TAmountField& amount : kind.Amounts) sql += std::string(", d.") + amount.Column;
  return sql + " from " + kind.Detail + " d join accmain a on a.acccode = d.acccode where d.voucherno = ?";
}

constexpr std::size_t kFirstAmountColumn = 3;

// A line's amount in column (debit or credit), or "0" when the kind has no such column.
std::string LineAmount(const TVoucherKind& kind, const db::TStatement& row, std::string_view column) {
  for (std::size_t i = 0; i < kind.Amounts.size(); ++i) {
    if (column == kind.Amounts[i].Column) return row.Text(kFirstAmountColumn + i);
  }
  return "0";
}

}  // namespace

std::string SearchVouchers(TContext& ctx) {
  xml::TRequestDocument doc(ctx.Request);
  const pugi::xml_node root = doc.Root();
  const std::string vtype = xml::ReadRequired(root, "vtype");
  TSearchFilter filter;
  filter.DateFrom = xml::ReadRequired(root, "datefrom");
  filter.DateTo = xml::ReadRequired(root, "dateto");
  const TVoucherKind& kind = KindOf(vtype);
  filter.VoucherNo = xml::ReadOptional(root, "voucherno");
  filter.AccCode = xml::ReadOptional(root, "acccode");
  filter.Amount = xml::ReadOptional(root, "amount");
  if (filter.Amount) filter.Comparison = ComparisonSql(xml::ReadRequired(root, "amountoption"));

  db::TStatement query(ctx.Tr(), SearchSql(kind, filter));
  query.Open(SearchParams(filter));
  xml::TReplyDocument reply("SearchVouchers");
  xml::AddText(reply.Root(), "isSuccess", "1");
  pugi::xml_node vouchers = xml::AddElement(reply.Root(), "Vouchers");
  while (query.Fetch()) {
    pugi::xml_node voucher = xml::AddElement(vouchers, "Voucher");
    xml::AddText(voucher, "voucherno", query.Text(0));
    xml::AddText(voucher, "voucherdate", query.Text(1));
    xml::AddText(voucher, "description", query.Text(2));
    xml::AddText(voucher, "amount", query.Text(3));
  }
  return reply.Text();
}

std::string FetchVoucher(TContext& ctx) {
  xml::TRequestDocument doc(ctx.Request);
  const pugi::xml_node root = doc.Root();
  const TVoucherKind& kind = KindOf(xml::ReadRequired(root, "vtype"));
  const std::string number = xml::ReadRequired(root, "voucherno");

  db::TStatement query(ctx.Tr(), FetchSql(kind));
  query.Open({number});
  xml::TReplyDocument reply("FetchVoucher");
  xml::AddText(reply.Root(), "isSuccess", "1");
  pugi::xml_node vouchers = xml::AddElement(reply.Root(), "Vouchers");
  while (query.Fetch()) {
    pugi::xml_node line = xml::AddElement(vouchers, "Voucher");  // one per line
    xml::AddText(line, "acccode", query.Text(0));
    xml::AddText(line, "accname", query.Text(1));
    xml::AddText(line, "description", query.Text(2));
    xml::AddText(line, "debit", LineAmount(kind, query, "debit"));
    xml::AddText(line, "credit", LineAmount(kind, query, "credit"));
  }
  return reply.Text();
}

}  // namespace qv::ops
