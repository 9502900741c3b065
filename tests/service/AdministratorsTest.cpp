// Who administers, through the real service. With rights off, a user without the Administrator
// role (one without any role, a clerk) is refused every administrative operation and every grant
// or removal of that role, changes nothing, and each refusal lands in the audit trail under its
// caller with the user it aimed at; everything else stays open to it (main.log says so at start),
// and an administrator's replies are those of every other day. With rights on, a help-desk role that may only reset
// passwords cannot take over an administrator, and a user manager cannot give itself, a role or
// another user more than it holds, nor switch the rights off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "processor/xml/ReplyDocument.h"
#include "tests/support/AuditTrailReader.h"
#include "tests/support/ServiceSession.h"

namespace qv::test {
namespace {

constexpr const char* kRolesOk = "<UpdateUserRolesReply><isSuccess>1</isSuccess></UpdateUserRolesReply>";
constexpr const char* kRightsOk = "<UpdateRoleRightsReply><isSuccess>1</isSuccess></UpdateRoleRightsReply>";
constexpr const char* kResetOk = "<ResetUserPasswordReply><isSuccess>1</isSuccess></ResetUserPasswordReply>";
const std::string kNotPermittedChange = "<change><field>refused</field><new>Not permitted</new></change>";

std::string Roles(const std::string& userId, const std::vector<std::string>& roleIds) {
  std::string roles;
  for (const std::string& id : roleIds) roles += "<Role>" + Element("roleid", id) + "</Role>";
  return Element("userid", userId) + "<Roles>" + roles + "</Roles>";
}

std::string RoleRights(const std::string& id, const std::vector<std::string>& paths) {
  std::string operations;
  for (const std::string& path : paths) operations += Element("operation", path);
  return "<Role>" + Element("id", id) + "<Operations>" + operations + "</Operations></Role>";
}

class AdministratorsTest : public ::testing::Test {
 protected:
  std::string LastSeq() {
    const TTrailPage trail = ParseAuditTrail(books_.Call("/GetAuditTrail"));
    return trail.Entries.empty() ? "0" : trail.Entries.back().Seq;
  }
  // The refusals recorded after seq, as the administrator reads them.
  std::vector<TTrailEntry> RefusalsAfter(const std::string& seq) {
    std::vector<TTrailEntry> refusals;
    for (const TTrailEntry& e : ParseAuditTrail(books_.Call("/GetAuditTrail", Element("afterseq", seq))).Entries) {
      if (e.Entity == "refusal") refusals.push_back(e);
    }
    return refusals;
  }
  TRows Guarded() {
    return QueryRows(books_.Db(),
                     "select u.userid, u.password, u.isenabled, (select count(*) from qvrolesassigned a where a.userid = u.userid "
                     "and a.rollid = 1), s.lockedthrough, s.rightsenforced from users u cross join qvsettings s order by u.userid");
  }

  TServiceSession books_;
};

TEST_F(AdministratorsTest, WithRightsOffOnlyAdministratorsAdministerAndGrantTheirRole) {
  EXPECT_NE(books_.Server().Log().find("Operation rights off: every user may run every operation of the clients' "
                                       "protocol, restores included"),
            std::string::npos);
  const std::string loneId = books_.AddUser("lone", "lone-Secret1", {});
  const std::string clerkId = books_.AddUser("clerk", "clerk-Secret1", {"3"});
  const std::string callers[][2] = {{loneId, books_.Login("lone", "lone-Secret1")},
                                    {clerkId, books_.Login("clerk", "clerk-Secret1")}};
  const std::string start = LastSeq();
  const TRows before = Guarded();

  const struct {
    const char* Path;
    std::string Content;
    std::string Target;  // what the refusal's audit entry names
  } refused[] = {
      {"/SetUserEnabled", Element("userid", "1") + Element("isenabled", "0"), "1"},
      {"/ResetUserPassword", Element("userid", "1") + Element("newpassword", "taken-Over1"), "1"},
      {"/UpdateRoleRights", "<enforced>1</enforced>", ""},
      {"/SetPeriodLock", Element("lockedthrough", "2030-12-31"), ""},
      {"/RebuildTotals", "", ""},
      {"/GetAuditTrail", "", ""},
      {"/CheckBooks", "", ""},
      // the Administrator role granted to oneself, to another, and taken from the administrator
      {"/UpdateUserRoles", Roles(loneId, {"1"}), loneId},
      {"/UpdateUserRoles", Roles(clerkId, {"3", "1"}), clerkId},
      {"/UpdateUserRoles", Roles("1", {"2", "3"}), "1"},
  };
  std::vector<std::pair<std::string, std::string>> expected;  // caller, target
  for (const auto& [callerId, session] : callers) {
    for (const auto& r : refused) {
      EXPECT_EQ(books_.CallAs(session, r.Path, r.Content), xml::kNotPermitted) << callerId << " " << r.Path;
      expected.emplace_back(callerId, r.Target);
    }
  }
  EXPECT_EQ(Guarded(), before);
  EXPECT_FALSE(books_.Login(kAdminUser, kAdminPassword).empty());

  const std::vector<TTrailEntry> refusals = RefusalsAfter(start);
  ASSERT_EQ(refusals.size(), expected.size());
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    const std::size_t c = i % std::size(refused);
    SCOPED_TRACE(std::string(refused[c].Path) + " by " + expected[i].first);
    EXPECT_EQ(refusals[i].Operation, refused[c].Path);
    EXPECT_EQ(refusals[i].UserId, expected[i].first);
    EXPECT_EQ(refusals[i].EntityKey, expected[i].second);
    EXPECT_EQ(refusals[i].Changes, kNotPermittedChange);
  }

  // Everything else stays open to them: the lists, and roles other than the Administrator role.
  const std::string lone = callers[0][1];
  EXPECT_EQ(books_.CallAs(lone, "/GetUsers"), books_.Call("/GetUsers"));
  EXPECT_EQ(books_.CallAs(lone, "/UpdateUserRoles", Roles(loneId, {"2", "3"})), kRolesOk);
  EXPECT_EQ(books_.CallAs(lone, "/UpdateUserRoles", Roles(clerkId, {})), kRolesOk);

  // The administrator grants the role; its holder then administers.
  EXPECT_EQ(books_.Call("/UpdateUserRoles", Roles(loneId, {"1"})), kRolesOk);
  EXPECT_EQ(books_.CallAs(lone, "/SetPeriodLock", Element("lockedthrough", "2020-01-31")),
            "<SetPeriodLockReply><isSuccess>1</isSuccess></SetPeriodLockReply>");
  EXPECT_EQ(books_.CallAs(lone, "/UpdateUserRoles", Roles(clerkId, {"1"})), kRolesOk);
  EXPECT_EQ(books_.CallAs(callers[1][1], "/ResetUserPassword", Element("userid", loneId) + Element("newpassword", "fresh-One2")),
            kResetOk);
}

TEST_F(AdministratorsTest, WithRightsOnNobodyGainsWhatTheyLack) {
  // Clerks form the help desk: they may only reset passwords. Accountants manage users and rights.
  const std::vector<std::string> manager = {"/UpdateUserRoles", "/ResetUserPassword", "/SetUserEnabled",
                                            "/UpdateRoleRights", "/GetRoleRights", "/GetUsers"};
  ASSERT_EQ(books_.Call("/UpdateRoleRights", "<enforced>1</enforced><Roles>" + RoleRights("3", {"/ResetUserPassword"}) +
                                                 RoleRights("2", manager) + "</Roles>"),
            kRightsOk);
  const std::string deskId = books_.AddUser("desk", "desk-Secret1", {"3"});
  const std::string peerId = books_.AddUser("peer", "peer-Secret1", {"3"});
  const std::string bossId = books_.AddUser("boss", "boss-Secret1", {"2"});
  const std::string desk = books_.Login("desk", "desk-Secret1"), boss = books_.Login("boss", "boss-Secret1");
  const std::string start = LastSeq();
  const TRows before = Guarded();
  const std::string rights = books_.Call("/GetRoleRights");

  const struct {
    const std::string& Session;
    const char* Path;
    std::string Content;
  } refused[] = {
      // the help desk takes over the administrator, or the user manager
      {desk, "/ResetUserPassword", Element("userid", "1") + Element("newpassword", "taken-Over1")},
      {desk, "/ResetUserPassword", Element("userid", bossId) + Element("newpassword", "taken-Over1")},
      {desk, "/UpdateUserRoles", Roles(deskId, {"1"})},
      // the user manager: the administrator's password, state and roles, a role with more for
      // itself or another, a right it lacks for a role, the rights switched off
      {boss, "/ResetUserPassword", Element("userid", "1") + Element("newpassword", "taken-Over1")},
      {boss, "/SetUserEnabled", Element("userid", "1") + Element("isenabled", "0")},
      {boss, "/UpdateUserRoles", Roles("1", {"3"})},
      {boss, "/UpdateUserRoles", Roles(bossId, {"2", "1"})},
      {boss, "/UpdateUserRoles", Roles(peerId, {"1"})},
      {boss, "/UpdateRoleRights", "<Roles>" + RoleRights("3", {"/ResetUserPassword", "/RequestRestore"}) + "</Roles>"},
      {boss, "/UpdateRoleRights", "<Roles>" + RoleRights("2", manager) + RoleRights("3", {"/ResetUserPassword"}) +
                                      "</Roles><enforced>0</enforced>"},
  };
  for (const auto& r : refused) EXPECT_EQ(books_.CallAs(r.Session, r.Path, r.Content), xml::kNotPermitted) << r.Path << " " << r.Content;
  EXPECT_EQ(Guarded(), before);
  EXPECT_EQ(books_.Call("/GetRoleRights"), rights);
  EXPECT_FALSE(books_.Login(kAdminUser, kAdminPassword).empty());
  EXPECT_EQ(RefusalsAfter(start).size(), std::size(refused));
  const TTrailEntry first = RefusalsAfter(start).front();
  EXPECT_EQ(first.UserId, deskId);
  EXPECT_EQ(first.EntityKey, "1");

  // What they hold themselves they may pass on, and use on users who hold no more.
  EXPECT_EQ(books_.CallAs(desk, "/ResetUserPassword", Element("userid", peerId) + Element("newpassword", "peer-Secret2")), kResetOk);
  EXPECT_FALSE(books_.Login("peer", "peer-Secret2").empty());
  EXPECT_EQ(books_.CallAs(boss, "/UpdateUserRoles", Roles(peerId, {"2"})), kRolesOk);
  EXPECT_EQ(books_.CallAs(boss, "/UpdateRoleRights", "<Roles>" + RoleRights("3", {"/ResetUserPassword", "/GetUsers"}) + "</Roles>"),
            kRightsOk);
  EXPECT_EQ(books_.CallAs(boss, "/SetUserEnabled", Element("userid", deskId) + Element("isenabled", "0")),
            "<SetUserEnabledReply><isSuccess>1</isSuccess></SetUserEnabledReply>");
}

}  // namespace
}  // namespace qv::test
