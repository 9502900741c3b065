// Opening balances: the list of the leaf accounts' opening debit and credit balances, and the
// update of the balances of the accounts a client sends, with an audit entry per account whose
// balances changed; refused while any period is locked.
#include <algorithm>
#include <string>
#include <vector>

#include "processor/audit/Recorder.h"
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
constexpr const char* kBalances = "select id, opendb, opencr from accmain where acccode = ?";

// The balances of every account an update touched: as they were before its first update in this
// request and as they are after its last, so an account sent twice gives one audit entry.
class TBalanceChanges {
 public:
  explicit TBalanceChanges(db::TTransaction& tr) : read_(tr, kBalances) {}

  void Before(const std::string& code) {
    for (TAccount& a : Read(code)) {
      if (std::none_of(accounts_.begin(), accounts_.end(), [&](const TAccount& k) { return k.Id == a.Id; })) {
        accounts_.push_back(std::move(a));
      }
    }
  }

  void Record(audit::TRecorder& audit) {
    for (const TAccount& before : accounts_) {
      for (const TAccount& after : Read(before.Code)) {
        if (after.Id != before.Id) continue;
        audit::TChanges changes;
        changes.Changed("opendb", before.Debit, after.Debit).Changed("opencr", before.Credit, after.Credit);
        audit.Record("openingbalance", before.Code, changes);
      }
    }
  }

 private:
  struct TAccount {
    std::string Id, Code, Debit, Credit;
  };
  std::vector<TAccount> Read(const std::string& code) {
    std::vector<TAccount> rows;
    read_.Open({code});
    while (read_.Fetch()) rows.push_back({read_.Text(0), code, read_.Text(1), read_.Text(2)});
    read_.Close();
    return rows;
  }

  db::TStatement read_;
  std::vector<TAccount> accounts_;
};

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
  TBalanceChanges changes(ctx.Tr());
  xml::ForEachItem(doc.Root(), "Accounts", "Account", [&](pugi::xml_node account) {
    const std::string code = xml::ReadRequired(account, "acccode");
    const std::string debit = xml::ReadRequired(account, "opendb");
    const std::string credit = xml::ReadRequired(account, "opencr");
    changes.Before(code);
    update.Execute({debit, credit, code});
  });
  changes.Record(*ctx.Audit);
  return xml::SuccessReply("UpdateOpeningBalancesReply");
}

}  // namespace qv::ops
