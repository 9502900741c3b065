// Shutting an account: "/SetUserEnabled" enables or disables a user, "/ResetUserPassword" sets a
// user's password on an administrator's word. Disabling a user and resetting a password both end
// every session of that user once the change has committed, so the user's next request is no
// longer authorised. Disabling the last administrator is refused, and with rights enforced nobody
// resets, enables or disables a user who holds a right the caller lacks.
#include <string>

#include "processor/Passwords.h"
#include "processor/audit/Recorder.h"
#include "processor/db/Statement.h"
#include "processor/governance/AdminGuard.h"
#include "processor/governance/Escalation.h"
#include "processor/ops/Operations.h"
#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"

namespace qv::ops {
namespace {

constexpr const char* kUser = "select userid, isenabled from users where userid = ?";
constexpr const char* kSetEnabled = "update users set isenabled = ? where userid = ?";
constexpr const char* kSetPassword = "update users set password = ? where userid = ?";

struct TStoredUser {
  std::string Id;       // as the database writes it
  std::string Enabled;  // "" for none
};

TStoredUser FindUser(db::TTransaction& tr, const std::string& userId) {
  db::TStatement user(tr, kUser);
  user.Open({userId});
  if (!user.Fetch()) throw xml::TXmlError("Unknown user: " + userId);
  return {user.Text(0), user.Text(1)};
}

// With rights enforced, the target may hold nothing the caller lacks.
void EnsureMayChange(TContext& ctx, const std::string& userId) {
  if (!governance::RightsEnforced(ctx.Tr())) return;
  governance::EnsureHoldsEverythingOf(ctx.Tr(), governance::RightsHeldBy(ctx.Tr(), ctx.SessionUserId), userId);
}

// Once the change has committed, the user's sessions end. That removal cannot fail the request:
// it is tried again while other transactions stand in the way, and a session it could not remove
// is refused all the same, as its user row no longer carries it.
void EndSessionsAfterCommit(TContext& ctx, const std::string& userId) {
  if (ISessionRegistry* server = ctx.Server) ctx.AfterCommit.push_back([server, userId] { server->EndUserSessions(userId); });
}

}  // namespace

std::string SetUserEnabled(TContext& ctx) {
  xml::TRequestDocument doc(ctx.Request);
  const std::string userId = xml::ReadRequired(doc.Root(), "userid");
  const std::string enabled = xml::ReadRequired(doc.Root(), "isenabled");
  if (enabled != "0" && enabled != "1") throw xml::TXmlError("isenabled must be 0 or 1: " + enabled);

  const TStoredUser user = FindUser(ctx.Tr(), userId);
  EnsureMayChange(ctx, user.Id);
  if (enabled == "0") governance::HoldSettingsRow(ctx.Tr());
  db::TStatement(ctx.Tr(), kSetEnabled).Execute({enabled, user.Id});
  if (enabled == "0") {
    governance::EnsureEnabledAdministrator(ctx.Tr());
    EndSessionsAfterCommit(ctx, user.Id);
  }
  ctx.Audit->Record("user", user.Id, audit::TChanges().Changed("isenabled", user.Enabled, enabled));
  return xml::SuccessReply("SetUserEnabledReply");
}

std::string ResetUserPassword(TContext& ctx) {
  xml::TRequestDocument doc(ctx.Request);
  const std::string userId = xml::ReadRequired(doc.Root(), "userid");
  const std::string password = xml::ReadRequired(doc.Root(), "newpassword");

  const TStoredUser user = FindUser(ctx.Tr(), userId);
  EnsureMayChange(ctx, user.Id);
  db::TStatement(ctx.Tr(), kSetPassword).Execute({HashPassword(password), user.Id});
  EndSessionsAfterCommit(ctx, user.Id);
  ctx.Audit->Record("password", user.Id, audit::TChanges().Secret("password"));
  return xml::SuccessReply("ResetUserPasswordReply");
}

}  // namespace qv::ops
