// Users, roles and password: the user list (also answered by "/ModifyUser" and "/DeleteUser",
// which change nothing), user creation, a user's roles and their replacement, and the session
// user's own password change. Passwords are only ever written as hashes, and the audit trail
// records that a password was set, never what it is. A change of a user's roles counts for the
// rights check from the next request on; while rights are enforced it may not leave the rights
// without anyone to change them, nor touch a user holding, or leave one holding, a right the
// caller lacks; while they are off only holders of the Administrator role grant or take that role.
#include <set>
#include <span>

#include "processor/Passwords.h"
#include "processor/audit/Recorder.h"
#include "processor/db/Statement.h"
#include "processor/governance/AdminGuard.h"
#include "processor/governance/Administrators.h"
#include "processor/governance/Escalation.h"
#include "processor/governance/RightsCache.h"
#include "processor/ops/Operations.h"
#include "processor/ops/SessionEnds.h"
#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"

namespace qv::ops {
namespace {

constexpr const char* kUsersWithDescription = "select userid,username,fullname,isenabled,description from users";
constexpr const char* kUsers = "select userid,username,fullname,isenabled from users";
constexpr const char* kUserColumnsWithDescription[] = {"userid", "username", "fullname", "isenabled", "description"};
constexpr const char* kUserColumns[] = {"userid", "username", "fullname", "isenabled"};

constexpr const char* kInsertUser =
    "insert into users (username, password, description, fullname, isenabled, userlevel) values (?, ?, ?, ?, ?, 1) "
    "returning userid, username, fullname, isenabled, description";
// The fields of a new user in the audit trail: the returned columns after the id, in order.
constexpr const char* kNewUserFields[] = {"username", "fullname", "isenabled", "description"};

constexpr const char* kAllRoles = "select rollid,roll,description from qvroles";
constexpr const char* kUserRoles =
    "select rollid, roll, description from qvroles where rollid in "
    "(select rollid from qvrolesassigned where userid = ?)";

constexpr const char* kDeleteAssignments = "delete from qvrolesassigned where userid = ?";
constexpr const char* kInsertAssignment = "insert into qvrolesassigned (rollid, userid) values (?, ?)";
constexpr const char* kAssignedRoleIds = "select rollid from qvrolesassigned where userid = ? order by rollid";

constexpr const char* kStoredPassword = "select password from users where userid = ?";
constexpr const char* kSetPassword = "update users set password = ? where userid = ?";

// The user list: one "User" per row, its children named after the selected columns in order.
std::string UserList(TContext& ctx, const char* sql, std::span<const char* const> columns) {
  db::TStatement list(ctx.Tr(), sql);
  list.Open();
  xml::TReplyDocument reply("GetUsersReply");
  pugi::xml_node users;
  while (list.Fetch()) {
    if (!users) {
      xml::AddText(reply.Root(), "isSuccess", "1");
      users = xml::AddElement(reply.Root(), "Users");
    }
    pugi::xml_node user = xml::AddElement(users, "User");
    for (std::size_t i = 0; i < columns.size(); ++i) xml::AddText(user, columns[i], list.Text(i));
  }
  if (!users) {
    xml::AddText(reply.Root(), "isSuccess", "0");
    xml::AddText(reply.Root(), "error", "No users found");
  }
  return reply.Text();
}

// Whether the stored password of the user (a hash or a legacy clear text) matches password.
bool PasswordMatches(db::TTransaction& tr, const std::string& userId, const std::string& password) {
  db::TStatement lookup(tr, kStoredPassword);
  lookup.Open({userId});
  bool matches = false;
  while (!matches && lookup.Fetch()) matches = VerifyPassword(lookup.Text(0), password);
  return matches;
}

// The ids of the roles the user holds, in order, separated by commas (a role held twice twice).
std::string AssignedRoleIds(db::TTransaction& tr, const std::string& userId) {
  db::TStatement held(tr, kAssignedRoleIds);
  held.Open({userId});
  std::string ids;
  while (held.Fetch()) ids += (ids.empty() ? "" : ",") + held.Text(0);
  return ids;
}

}  // namespace

std::string GetUsers(TContext& ctx) { return UserList(ctx, kUsersWithDescription, kUserColumnsWithDescription); }
std::string ModifyUser(TContext& ctx) { return UserList(ctx, kUsers, kUserColumns); }
std::string DeleteUser(TContext& ctx) { return UserList(ctx, kUsers, kUserColumns); }

std::string CreateUser(TContext& ctx) {
  xml::TRequestDocument doc(ctx.Request);
  const std::string username = xml::ReadRequired(doc.Root(), "username");
  const std::string password = xml::ReadRequired(doc.Root(), "password");
  const std::string description = xml::ReadRequired(doc.Root(), "description");
  const std::string fullname = xml::ReadRequired(doc.Root(), "fullname");
  const std::string isenabled = xml::ReadRequired(doc.Root(), "isenabled");
  db::TStatement insert(ctx.Tr(), kInsertUser);
  insert.Execute({username, HashPassword(password), description, fullname, isenabled});
  audit::TChanges changes;
  for (std::size_t i = 0; i < std::size(kNewUserFields); ++i) changes.Added(kNewUserFields[i], insert.Text(i + 1));
  ctx.Audit->Record("user", insert.Text(0), changes.Secret("password"));
  return xml::SuccessReply("CreateUserReply");
}

std::string GetUserRoles(TContext& ctx) {
  xml::TRequestDocument doc(ctx.Request);
  const std::string userId = xml::ReadRequired(doc.Root(), "userid");

  xml::TReplyDocument reply("GetUserRoles");
  xml::AddText(reply.Root(), "isSuccess", "1");
  pugi::xml_node roles = xml::AddElement(reply.Root(), "Roles");
  pugi::xml_node userRoles = xml::AddElement(reply.Root(), "UserRoles");

  db::TStatement all(ctx.Tr(), kAllRoles);
  all.Open();
  while (all.Fetch()) {
    pugi::xml_node role = xml::AddElement(roles, "Role");
    xml::AddText(role, "name", all.Text(1));
    xml::AddText(role, "description", all.Text(2));
    xml::AddText(role, "roleid", all.Text(0));
  }
  all.Close();

  db::TStatement held(ctx.Tr(), kUserRoles);
  held.Open({userId});
  while (held.Fetch()) xml::AddText(xml::AddElement(userRoles, "UserRole"), "name", held.Text(1));
  held.Close();
  return reply.Text();
}

// Who may change the user's roles, as things stand before the change: with rights enforced the
// caller must hold every right the user holds; without them, whether the caller may grant or take
// the Administrator role. Check() then judges the user's roles as they are after the change.
class TRoleChangeCheck {
 public:
  TRoleChangeCheck(TContext& ctx, const std::string& userId)
      : ctx_(ctx), userId_(userId), enforced_(governance::RightsEnforced(ctx.Tr())) {
    if (enforced_) {
      callerRights_ = governance::RightsHeldBy(ctx.Tr(), ctx.SessionUserId);
      governance::EnsureHoldsEverythingOf(ctx.Tr(), callerRights_, userId);
    } else {
      callerAdministers_ = governance::HoldsAdministratorRole(ctx.Tr(), ctx.SessionUserId);
      wasAdministrator_ = governance::HoldsAdministratorRole(ctx.Tr(), userId);
    }
  }

  void Check() {
    if (enforced_) {
      governance::EnsureHoldsEverythingOf(ctx_.Tr(), callerRights_, userId_);
      governance::HoldSettingsRow(ctx_.Tr());
      governance::EnsureRightsAdministrable(ctx_.Tr());
    } else if (!callerAdministers_ && governance::HoldsAdministratorRole(ctx_.Tr(), userId_) != wasAdministrator_) {
      throw governance::TNotPermitted(userId_);
    }
  }

 private:
  TContext& ctx_;
  const std::string& userId_;
  bool enforced_;
  std::set<std::string> callerRights_;
  bool callerAdministers_ = false;
  bool wasAdministrator_ = false;
};

std::string UpdateUserRoles(TContext& ctx) {
  xml::TRequestDocument doc(ctx.Request);
  const std::string userId = xml::ReadRequired(doc.Root(), "userid");
  TRoleChangeCheck check(ctx, userId);
  const std::string before = AssignedRoleIds(ctx.Tr(), userId);
  db::TStatement(ctx.Tr(), kDeleteAssignments).Execute({userId});
  db::TStatement insert(ctx.Tr(), kInsertAssignment);
  xml::ForEachItem(doc.Root(), "Roles", "Role", [&](pugi::xml_node role) {
    insert.Execute({xml::ReadRequired(role, "roleid"), userId});
  });
  ctx.Audit->Record("userroles", userId, audit::TChanges().Changed("roles", before, AssignedRoleIds(ctx.Tr(), userId)));
  check.Check();
  ctx.AfterCommit.push_back([&pool = ctx.Pool] { pool.Shared<governance::TRightsCache>().Invalidate(); });
  return xml::SuccessReply("UpdateUserRolesReply");
}

std::string ChangePassword(TContext& ctx) {
  xml::TRequestDocument doc(ctx.Request);
  const std::string oldPassword = xml::ReadRequired(doc.Root(), "oldpassword");
  const std::string newPassword = xml::ReadRequired(doc.Root(), "newpassword");
  if (!PasswordMatches(ctx.Tr(), ctx.SessionUserId, oldPassword)) {
    return xml::MessageFailure("ChangePasswordReply", "Old password is not correct");
  }
  const std::string stored = HashPassword(newPassword);
  db::TStatement(ctx.Tr(), kSetPassword).Execute({stored, ctx.SessionUserId});
  KeepOnlyCallerAfterCommit(ctx, stored);
  ctx.Audit->Record("password", ctx.SessionUserId, audit::TChanges().Secret("password"));
  return xml::SuccessReply("ChangePasswordReply");
}

}  // namespace qv::ops
