// "/Login": checks a user name and password, opens a session and answers with the user's id,
// the session id and the user's roles. "/Logout": ends the caller's session.
#include <memory>
#include <optional>

#include "processor/Passwords.h"
#include "processor/QVProcessor.h"
#include "processor/SessionUser.h"
#include "processor/db/DbError.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/ops/Operations.h"
#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"

namespace qv::ops {
namespace {

// Rows are looked up by name; the password is then checked against each row's stored hash.
constexpr const char* kUserLookup = "select isenabled, userid, password from users where username = ?";
constexpr const char* kRoleList =
    "select rollid, roll, description from qvroles where rollid in "
    "(select rollid from qvrolesassigned where userid = ?)";
constexpr const char* kRehash = "update users set password = ? where userid = ?";
constexpr const char* kCurrentUser = "select isenabled, password from users where userid = ?";

constexpr const char* kDisabled =
    "<LoginReply><isSuccess>0</isSuccess><error>Account is disabled</error></LoginReply>";

struct TFoundUser {
  std::string UserId;
  std::string Enabled;
  std::string Stored;
};

// The first row of that name, in the database's order, whose password matches, if any. Every
// login makes exactly one Argon2 check, whatever the rows: against the first row that holds a
// hash, or against a hash of nothing when no row does (an unknown name, clear-text rows only);
// clear-text rows are compared through a keyed hash. So a wrong guess always costs one check,
// and the time of the answer tells apart neither unknown names nor how a password is stored.
std::optional<TFoundUser> FindUser(db::TTransaction& tr, const std::string& user, const std::string& password) {
  db::TStatement lookup(tr, kUserLookup);
  lookup.Open({user});
  std::optional<TFoundUser> match;
  bool hashChecked = false;
  while (lookup.Fetch()) {
    TFoundUser row{lookup.Text(1), lookup.Text(0), lookup.Text(2)};
    bool same = false;
    if (IsLegacyPassword(row.Stored)) {
      same = SameClearText(row.Stored, password);
    } else if (!hashChecked) {
      hashChecked = true;
      same = VerifyHash(row.Stored, password);
    }
    if (same && !match) match = std::move(row);
  }
  if (!hashChecked) SpendVerification(password);
  return match;
}

// An administrator may disable the user or reset the password while this login checks the
// password. Such a change ends the user's sessions once it has committed; what has committed
// by now is read in a transaction that starts after this login's session was registered, so
// either that read sees the change or the change ends the new session. Returns the refusal the
// login gets now (its reply), if any.
const char* ChangedMeanwhile(db::TTransaction& tr, const TFoundUser& found, const std::string& password) {
  db::TTransaction now(tr.Attachment(), true);
  db::TStatement current(now, kCurrentUser);
  current.Open({found.UserId});
  if (!current.Fetch()) return xml::kLoginRefused;
  if (current.Text(0) != "1") return kDisabled;
  const std::string stored = current.Text(1);
  if (stored != found.Stored && !VerifyPassword(stored, password)) return xml::kLoginRefused;
  return nullptr;
}

}  // namespace

std::string Login(TContext& ctx) {
  xml::TRequestDocument doc(ctx.Request);
  const std::string user = xml::ReadRequired(doc.Root(), "user");
  const std::string password = xml::ReadRequired(doc.Root(), "password");
  const std::string sessionId = TQVProcessor::NewSessionId();

  const auto found = FindUser(ctx.Tr(), user, password);
  if (!found) return xml::kLoginRefused;
  if (found->Enabled != "1") return kDisabled;
  // The session is made for the row as this login leaves it.
  std::string stored = found->Stored;
  if (IsLegacyPassword(found->Stored)) {
    // Storing the hash is an improvement, not part of the login: when the row is busy (another
    // login of the same user at this moment) or will not take the hash, the next login tries again.
    try {
      const std::string hash = HashPassword(password);
      db::TStatement(ctx.Tr(), kRehash).Execute({hash, found->UserId});
      stored = hash;
    } catch (const db::TDbError&) {
    }
  }

  xml::TReplyDocument reply("LoginReply");
  xml::AddText(reply.Root(), "isSuccess", "1");
  xml::AddText(reply.Root(), "userid", found->UserId);
  xml::AddText(reply.Root(), "sessionid", sessionId);

  auto record = std::make_shared<TUser>();
  record->PeerAddress = ctx.PeerAddress;
  record->SessionId = sessionId;
  record->UserId = found->UserId;
  record->UserStamp = UserStamp(stored);
  if (ctx.Server) {
    ctx.Server->AddSession(record);
    if (const char* refusal = ChangedMeanwhile(ctx.Tr(), *found, password)) {
      ctx.Server->EndUserSessions(found->UserId);
      return refusal;
    }
  }

  // The record is registered before its roles are filled in; the client learns the id only
  // from this reply, so no request can use the record in between.
  pugi::xml_node roles = xml::AddElement(reply.Root(), "Roles");
  db::TStatement roleList(ctx.Tr(), kRoleList);
  roleList.Open({found->UserId});
  while (roleList.Fetch()) {
    record->Roles.push_back(roleList.Text(1));
    pugi::xml_node role = xml::AddElement(roles, "Role");
    xml::AddText(role, "id", roleList.Text(0));
    xml::AddText(role, "name", roleList.Text(1));
    xml::AddText(role, "description", roleList.Text(2));
  }
  return reply.Text();
}

std::string Logout(TContext& ctx) {
  if (ctx.Server && ctx.Session) ctx.Server->EndSession(ctx.Session->SessionId);
  return xml::SuccessReply("LogoutReply");
}

}  // namespace qv::ops
