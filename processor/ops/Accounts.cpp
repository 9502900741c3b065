// The chart of accounts: the list of every account, the creation of a child account with its
// code and sort key derived from the parent, and the change of an account's name and
// description. Both record what they changed in the audit trail.
//
// Two creations under one parent at the same moment count the same children and derive the
// same code; the unique account code makes the database refuse the second row, and the dispatch
// table runs that request again in a fresh transaction, where it counts the first one's child.
#include <cstdint>
#include <optional>
#include <string>

#include "processor/audit/Changes.h"
#include "processor/db/Statement.h"
#include "processor/ops/Operations.h"
#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"

namespace qv::ops {
namespace {

constexpr const char* kChart = "select id,acccode,pcode,accname,description,acctype from accmain order by id,pcode";

// The children of an "Account" element, each with its column in the chart statement.
struct TChartField {
  const char* Element;
  std::size_t Column;
};
constexpr TChartField kChartFields[] = {
    {"acccode", 1}, {"pcode", 2}, {"accname", 3}, {"acctype", 5}, {"description", 4}, {"id", 0},
};

constexpr const char* kParent = "select acctype, acccode, orderkey from accmain where id = ?";
constexpr const char* kChildCount = "select count(*) from accmain where pcode = ?";
constexpr const char* kInsertAccount =
    "insert into accmain (acccode, pcode, accname, acctype, description, opendb, opencr, isenabled, orderkey) "
    "values (?, ?, ?, ?, ?, 0, 0, 1, ?) returning id, acccode, pcode, accname, acctype, description, opendb, opencr";
// The fields of a new account in the audit trail: the returned columns, in order.
constexpr const char* kNewAccountFields[] = {"id", "acccode", "pcode", "accname", "acctype", "description", "opendb", "opencr"};

constexpr const char* kAccountsById = "select acccode, accname, description from accmain where id = ?";
constexpr const char* kModifyAccount = "update accmain set accname = ?, description = ? where id = ?";

struct TParent {
  std::string Type;
  std::string Code;
  std::string Key;
};

std::optional<TParent> FindParent(db::TTransaction& tr, const std::string& pcode) {
  db::TStatement lookup(tr, kParent);
  lookup.Open({pcode});
  if (!lookup.Fetch()) return std::nullopt;
  TParent parent{lookup.Text(0), lookup.Text(1), lookup.Text(2)};
  lookup.Close();
  return parent;
}

std::int64_t ChildCount(db::TTransaction& tr, const std::string& pcode) {
  db::TStatement count(tr, kChildCount);
  count.Open({pcode});
  count.Fetch();
  return count.Integer(0);
}

// The child's number as a part of a sort key: at least four digits, longer numbers whole.
std::string KeyPart(std::int64_t number) {
  std::string digits = std::to_string(number);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return digits;
}

}  // namespace

std::string GetChartOfAccounts(TContext& ctx) {
  xml::TReplyDocument reply("ChartOfAccounts");
  xml::AddText(reply.Root(), "isSuccess", "1");
  pugi::xml_node accounts = xml::AddElement(reply.Root(), "Accounts");
  db::TStatement chart(ctx.Tr(), kChart);
  chart.Open();
  while (chart.Fetch()) {
    pugi::xml_node account = xml::AddElement(accounts, "Account");
    for (const TChartField& f : kChartFields) xml::AddText(account, f.Element, chart.Text(f.Column));
  }
  return reply.Text();
}

std::string CreateAccount(TContext& ctx) {
  xml::TRequestDocument doc(ctx.Request);
  const std::string name = xml::ReadRequired(doc.Root(), "name");
  const std::string description = xml::ReadRequired(doc.Root(), "description");
  const std::string pcode = xml::ReadRequired(doc.Root(), "pcode");

  const auto parent = FindParent(ctx.Tr(), pcode);
  if (!parent) return xml::kInvalidParent;
  const std::int64_t number = ChildCount(ctx.Tr(), pcode) + 1;
  const std::string code = parent->Code + "-" + std::to_string(number);
  const std::string key = parent->Key + KeyPart(number);
  db::TStatement insert(ctx.Tr(), kInsertAccount);
  insert.Execute({code, pcode, name, parent->Type, description, key});
  audit::TChanges changes;
  for (std::size_t i = 0; i < std::size(kNewAccountFields); ++i) changes.Added(kNewAccountFields[i], insert.Text(i));
  ctx.Audit->Record("account", code, changes);
  return xml::kSuccessFixed;
}

std::string ModifyAccount(TContext& ctx) {
  xml::TRequestDocument doc(ctx.Request);
  const std::string name = xml::ReadRequired(doc.Root(), "name");
  const std::string description = xml::ReadRequired(doc.Root(), "description");
  const std::string id = xml::ReadRequired(doc.Root(), "acccode");  // the account's id, not its code
  db::TStatement before(ctx.Tr(), kAccountsById);
  before.Open({id});
  while (before.Fetch()) {
    audit::TChanges changes;
    changes.Changed("accname", before.Text(1), name).Changed("description", before.Text(2), description);
    ctx.Audit->Record("account", before.Text(0), changes);
  }
  before.Close();
  db::TStatement(ctx.Tr(), kModifyAccount).Execute({name, description, id});
  return xml::kSuccessFixed;
}

}  // namespace qv::ops
