// "/GetRoleRights" and "/UpdateRoleRights": which role may run which operation, and whether those
// rights are enforced. Operations are listed in the order of the dispatch table. With rights
// enforced, a caller gives no role a right the caller lacks, and switches enforcement off only
// while holding every right some role holds.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "processor/QVProcessor.h"
#include "processor/audit/Recorder.h"
#include "processor/db/Statement.h"
#include "processor/governance/AdminGuard.h"
#include "processor/governance/Escalation.h"
#include "processor/governance/RightsCache.h"
#include "processor/ops/Operations.h"
#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"

namespace qv::ops {
namespace {

constexpr const char* kRoles = "select rollid, roll from qvroles order by rollid";
constexpr const char* kAllRights = "select rollid, operation from qvrights";
constexpr const char* kRoleRights = "select operation from qvrights where rollid = ?";
constexpr const char* kRole = "select rollid from qvroles where rollid = ?";
constexpr const char* kDeleteRights = "delete from qvrights where rollid = ?";
constexpr const char* kInsertRight = "insert into qvrights (rollid, operation) values (?, ?)";
constexpr const char* kSetEnforced = "update qvsettings set rightsenforced = ? where id = 1";

// The paths of names that the dispatch table knows, in its order.
std::vector<std::string_view> InDispatchOrder(const std::set<std::string>& names) {
  std::vector<std::string_view> paths;
  for (std::string_view path : TQVProcessor::OperationPaths()) {
    if (names.count(std::string(path))) paths.push_back(path);
  }
  return paths;
}

std::string Joined(const std::vector<std::string_view>& paths) {
  std::string text;
  for (std::string_view path : paths) text += (text.empty() ? "" : ",") + std::string(path);
  return text;
}

bool KnownPath(const std::string& path) {
  const auto paths = TQVProcessor::OperationPaths();
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

std::set<std::string> GrantedTo(db::TTransaction& tr, const std::string& roleId) {
  std::set<std::string> granted;
  db::TStatement list(tr, kRoleRights);
  list.Open({roleId});
  while (list.Fetch()) granted.insert(list.Text(0));
  return granted;
}

// One role's new rights from its "Role" item: every "operation" of its "Operations" groups.
struct TRoleRights {
  std::string Id;
  std::set<std::string> Operations;
};

TRoleRights ReadRole(db::TTransaction& tr, pugi::xml_node role) {
  TRoleRights rights;
  const std::string id = xml::ReadRequired(role, "id");
  rights.Id = db::QueryValue(tr, kRole, {id}).value_or("");
  if (rights.Id.empty()) throw xml::TXmlError("Unknown role: " + id);
  xml::ForEachItem(role, "Operations", "operation", [&](pugi::xml_node operation) {
    const std::string path = xml::ElementText(operation);
    if (!KnownPath(path)) throw xml::TXmlError("Unknown operation: " + path);
    rights.Operations.insert(path);
  });
  return rights;
}

// callerRights: what the caller holds while rights are enforced (nothing is checked otherwise).
void ReplaceRights(TContext& ctx, const TRoleRights& rights, const std::optional<std::set<std::string>>& callerRights) {
  const std::set<std::string> held = GrantedTo(ctx.Tr(), rights.Id);
  if (callerRights) {
    std::set<std::string> given;
    for (const std::string& path : rights.Operations) {
      if (!held.count(path)) given.insert(path);
    }
    governance::EnsureHoldsAll(*callerRights, given, rights.Id);
  }
  const std::string before = Joined(InDispatchOrder(held));
  db::TStatement(ctx.Tr(), kDeleteRights).Execute({rights.Id});
  db::TStatement insert(ctx.Tr(), kInsertRight);
  const std::vector<std::string_view> granted = InDispatchOrder(rights.Operations);
  for (std::string_view path : granted) insert.Execute({rights.Id, std::string(path)});
  ctx.Audit->Record("rolerights", rights.Id, audit::TChanges().Changed("operations", before, Joined(granted)));
}

void SetEnforced(TContext& ctx, const std::string& enforced, const std::optional<std::set<std::string>>& callerRights) {
  if (enforced != "0" && enforced != "1") throw xml::TXmlError("enforced must be 0 or 1: " + enforced);
  const std::string before = governance::RightsEnforced(ctx.Tr()) ? "1" : "0";
  if (callerRights && enforced == "0") governance::EnsureHoldsEveryRight(ctx.Tr(), *callerRights);
  db::TStatement(ctx.Tr(), kSetEnforced).Execute({enforced});
  ctx.Audit->Record("setting", "rights", audit::TChanges().Changed("enforced", before, enforced));
}

}  // namespace

std::string GetRoleRights(TContext& ctx) {
  std::map<std::string, std::set<std::string>> granted;
  db::TStatement rights(ctx.Tr(), kAllRights);
  rights.Open();
  while (rights.Fetch()) granted[rights.Text(0)].insert(rights.Text(1));
  rights.Close();

  xml::TReplyDocument reply("GetRoleRightsReply");
  xml::AddText(reply.Root(), "isSuccess", "1");
  xml::AddText(reply.Root(), "enforced", governance::RightsEnforced(ctx.Tr()) ? "1" : "0");
  pugi::xml_node roles = xml::AddElement(reply.Root(), "Roles");
  db::TStatement list(ctx.Tr(), kRoles);
  list.Open();
  while (list.Fetch()) {
    pugi::xml_node role = xml::AddElement(roles, "Role");
    xml::AddText(role, "id", list.Text(0));
    xml::AddText(role, "name", list.Text(1));
    pugi::xml_node operations = xml::AddElement(role, "Operations");
    for (std::string_view path : InDispatchOrder(granted[list.Text(0)])) xml::AddText(operations, "operation", path);
  }
  return reply.Text();
}

// All or nothing: every role item is checked and applied in turn, and any failure (an unknown
// role or path, the lock-out guard) rolls the whole request back.
std::string UpdateRoleRights(TContext& ctx) {
  xml::TRequestDocument doc(ctx.Request);
  governance::HoldSettingsRow(ctx.Tr());
  std::optional<std::set<std::string>> callerRights;
  if (governance::RightsEnforced(ctx.Tr())) callerRights = governance::RightsHeldBy(ctx.Tr(), ctx.SessionUserId);
  if (const auto enforced = xml::ReadOptional(doc.Root(), "enforced")) SetEnforced(ctx, *enforced, callerRights);
  xml::ForEachItem(doc.Root(), "Roles", "Role",
                   [&](pugi::xml_node role) { ReplaceRights(ctx, ReadRole(ctx.Tr(), role), callerRights); });
  governance::EnsureRightsAdministrable(ctx.Tr());
  ctx.AfterCommit.push_back([&pool = ctx.Pool] { pool.Shared<governance::TRightsCache>().Invalidate(); });
  return xml::SuccessReply("UpdateRoleRightsReply");
}

}  // namespace qv::ops
