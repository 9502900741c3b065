// Opening balances: the list of the leaf accounts' opening debit and credit balances, and the
// update of the balances of the accounts a client sends, refused while any period is locked.
#include "processor/db/Statement.h"
#include "processor/governance/PeriodLock.h"
#include "processor/ops/Operations.h"
#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"

namespace qv::ops {
namespace {

constexpr const char* kLeafAccounts =
    "SELECT id,acccode, accname, acctype, description, opendb, opencr, isenabled FROM accmain "
    "where id not in (select pcode from accmain)";

// The children of an "Account" element, each with its column in the leaf-account statement.
struct TBalanceField {
  const char* Element;
  std::size_t Column;
};
constexpr TBalanceField kBalanceFields[] = {
    {"acccode", 1}, {"accname", 2}, {"acctype", 3}, {"opendb", 5}, {"opencr", 6},
};

constexpr const char* kSetBalances = "update accmain set opendb = ?, opencr = ? where acccode = ?";

}  // namespace

std::string GetOpeningBalances(TContext& ctx) {
  xml::TReplyDocument reply("OpeningBalances");
  xml::AddText(reply.Root(), "isSuccess", "1");
  pugi::xml_node accounts = xml::AddElement(reply.Root(), "Accounts");
  db::TStatement leaves(ctx.Tr(), kLeafAccounts);
  leaves.Open();
  while (leaves.Fetch()) {
    pugi::xml_node account = xml::AddElement(accounts, "Account");
    for (const TBalanceField& f : kBalanceFields) xml::AddText(account, f.Element, leaves.Text(f.Column));
  }
  return reply.Text();
}

std::string UpdateOpeningBalances(TContext& ctx) {
  xml::TRequestDocument doc(ctx.Request);
  governance::CheckOpeningBalances(ctx.Tr());
  db::TStatement update(ctx.Tr(), kSetBalances);
  xml::ForEachItem(doc.Root(), "Accounts", "Account", [&](pugi::xml_node account) {
    const std::string code = xml::ReadRequired(account, "acccode");
    const std::string debit = xml::ReadRequired(account, "opendb");
    const std::string credit = xml::ReadRequired(account, "opencr");
    update.Execute({debit, credit, code});
  });
  return xml::SuccessReply("UpdateOpeningBalancesReply");
}

}  // namespace qv::ops
