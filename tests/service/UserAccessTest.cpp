// Shutting accounts through the real service: a disabled user's open sessions refused at once and
// its login answered "Account is disabled" until it is enabled again; a reset password ending the
// old sessions, the old password refused and the new one taken; bad values; the guard that keeps
// one enabled administrator, also against two administrators disabling each other at once; and
// "/ModifyUser" and "/DeleteUser" still only listing the users.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "processor/xml/ReplyDocument.h"
#include "tests/support/ServiceSession.h"

namespace qv::test {
namespace {

// The exact replies the service gives; kDisabled comes back only for the right password of a
// disabled user, while a wrong password for that user still gets kInvalid.
constexpr const char* kEnabledOk = "<SetUserEnabledReply><isSuccess>1</isSuccess></SetUserEnabledReply>";
constexpr const char* kResetOk = "<ResetUserPasswordReply><isSuccess>1</isSuccess></ResetUserPasswordReply>";
constexpr const char* kDisabled = "<LoginReply><isSuccess>0</isSuccess><error>Account is disabled</error></LoginReply>";
constexpr const char* kInvalid =
    "<LoginReply><isSuccess>0</isSuccess><error>Invalid username or password</error></LoginReply>";
// Built with xml::MessageFailure, so it must match the service's failure reply byte for byte.
const std::string kLastAdministrator =
    xml::MessageFailure("SetUserEnabledReply", "This change would leave no enabled administrator");

class UserAccessTest : public ::testing::Test {
 protected:
  // An empty session means the current administrator session; a given one calls as that user,
  // which is needed once rights are enforced or the built-in administrator is disabled.
  std::string SetEnabled(const std::string& userId, const std::string& enabled, const std::string& session = "") {
    return books_.CallAs(session.empty() ? books_.AdminSession() : session, "/SetUserEnabled",
                         Element("userid", userId) + Element("isenabled", enabled));
  }
  // A session counts as working only if this read returns a success flag; a refusal of any kind
  // counts as not working.
  bool Works(const std::string& session) { return books_.CallAs(session, "/GetPeriodLock").find("<isSuccess>1<") != std::string::npos; }
  // The whole users table, password hashes included, in userid order, so two snapshots compare
  // equal only when no row changed.
  TRows Users() { return QueryRows(books_.Db(), "select userid, username, password, fullname, description, isenabled from users order by userid"); }

  TServiceSession books_;
};

TEST_F(UserAccessTest, DisablingEndsEverySessionAtOnceAndEnablingLetsTheUserBackIn) {
  const std::string bob = books_.AddUser("bob", "bob-Secret1", {"2"});
  const std::string carolId = books_.AddUser("carol", "carol-Secret1", {"2"});
  // Two sessions of one user, to show that disabling ends every one of them, not just the latest.
  const std::string first = books_.Login("bob", "bob-Secret1"), second = books_.Login("bob", "bob-Secret1");
  const std::string carol = books_.Login("carol", "carol-Secret1");
  ASSERT_TRUE(Works(first) && Works(second) && Works(carol));

  EXPECT_EQ(SetEnabled(bob, "0"), kEnabledOk);
  for (const std::string& session : {first, second}) {
    EXPECT_EQ(books_.CallAs(session, "/GetChartOfAccounts"), xml::kNotAuthorized);
  }
  // Only the disabled user's sessions end; carol's stays usable.
  EXPECT_TRUE(Works(carol));
  EXPECT_EQ(books_.LoginReply("bob", "bob-Secret1"), kDisabled);
  EXPECT_EQ(books_.LoginReply("bob", "wrong"), kInvalid);
  EXPECT_EQ(QueryRows(books_.Db(), "select isenabled from users where userid = ?", {bob}), (TRows{{"0"}}));

  // "/ModifyUser" and "/DeleteUser" still list the users and change nothing.
  const TRows users = Users();
  // The reply is a GetUsersReply listing that starts with userid 1, and bob is still listed with
  // isenabled 0 although the request asked for 1.
  const std::string list = books_.Call("/ModifyUser", Element("userid", bob) + Element("isenabled", "1"));
  EXPECT_EQ(list.rfind("<GetUsersReply><isSuccess>1</isSuccess><Users><User><userid>1</userid>", 0), 0u) << list;
  EXPECT_NE(list.find("<User><userid>" + bob + "</userid><username>bob</username><fullname>bob</fullname>"
                      "<isenabled>0</isenabled></User>"),
            std::string::npos)
      << list;
  // Deleting gives the very same listing, byte for byte.
  EXPECT_EQ(books_.Call("/DeleteUser", Element("userid", bob)), list);
  // No row was changed or removed by either call.
  EXPECT_EQ(Users(), users);

  EXPECT_EQ(SetEnabled(bob, "1"), kEnabledOk);
  const std::string again = books_.Login("bob", "bob-Secret1");
  EXPECT_TRUE(Works(again));
  // The session ended by disabling stays ended after enabling; only a new login works.
  EXPECT_FALSE(Works(first));
  // Enabling ends nobody's sessions.
  EXPECT_EQ(SetEnabled(carolId, "1"), kEnabledOk);
  EXPECT_TRUE(Works(carol));
}

TEST_F(UserAccessTest, AResetPasswordEndsTheOldSessionsAndOnlyTheNewPasswordWorks) {
  const std::string bob = books_.AddUser("bob", "bob-Secret1", {"2"});
  const std::string old = books_.Login("bob", "bob-Secret1");
  books_.AddUser("carol", "carol-Secret1", {"2"});
  const std::string carol = books_.Login("carol", "carol-Secret1");

  // The new password text carries an XML entity; the login below passes the same text and must
  // succeed.
  EXPECT_EQ(books_.Call("/ResetUserPassword", Element("userid", bob) + Element("newpassword", "fresh &amp; new")), kResetOk);
  // Only bob's old session ends: carol's and the administrator's go on working.
  EXPECT_EQ(books_.CallAs(old, "/GetChartOfAccounts"), xml::kNotAuthorized);
  EXPECT_TRUE(Works(carol));
  EXPECT_TRUE(Works(books_.AdminSession()));
  EXPECT_EQ(books_.LoginReply("bob", "bob-Secret1"), kInvalid);
  EXPECT_TRUE(Works(books_.Login("bob", "fresh &amp; new")));
  const std::string stored = QueryRows(books_.Db(), "select password from users where userid = ?", {bob})[0][0];
  // Stored as an Argon2id encoded hash, never as the plain password.
  EXPECT_EQ(stored.rfind("$argon2id$", 0), 0u) << stored;
}

TEST_F(UserAccessTest, BadValuesFailWithTheMessageReplyAndChangeNothing) {
  const std::string bob = books_.AddUser("bob", "bob-Secret1", {"2"});
  const TRows users = Users();
  // Unknown id, a name instead of an id, isenabled out of range or with a leading space, missing
  // elements, and an empty new password.
  const struct {
    const char* Path;
    std::string Content;
  } cases[] = {
      {"/SetUserEnabled", Element("userid", "999") + Element("isenabled", "0")},
      {"/SetUserEnabled", Element("userid", "bob") + Element("isenabled", "0")},
      {"/SetUserEnabled", Element("userid", bob) + Element("isenabled", "2")},
      {"/SetUserEnabled", Element("userid", bob) + Element("isenabled", " 0")},
      {"/SetUserEnabled", Element("userid", bob)},
      {"/SetUserEnabled", Element("isenabled", "0")},
      {"/ResetUserPassword", Element("userid", "999") + Element("newpassword", "x")},
      {"/ResetUserPassword", Element("userid", bob) + "<newpassword/>"},
      {"/ResetUserPassword", Element("userid", bob)},
      {"/ResetUserPassword", Element("newpassword", "x")},
  };
  for (const auto& c : cases) {
    // For example "/SetUserEnabled" gives "SetUserEnabledReply", the root each failure reply must
    // carry.
    const std::string root = std::string(c.Path).substr(1) + "Reply";
    const std::string reply = books_.Call(c.Path, c.Content);
    // A prefix test: any error text is accepted, but the reply must be a failure under the right
    // root.
    EXPECT_EQ(reply.rfind("<" + root + "><isSuccess>0</isSuccess><error>", 0), 0u) << c.Content << ": " << reply;
  }
  EXPECT_EQ(Users(), users);
}

TEST_F(UserAccessTest, TheLastEnabledAdministratorStays) {
  // Without rights enforced only enabled holders of the Administrator role count: a clerk does not.
  EXPECT_EQ(SetEnabled("1", "0"), kLastAdministrator);
  // Role 3 is the clerk role, so bob does not count as an administrator.
  const std::string bob = books_.AddUser("bob", "bob-Secret1", {"3"});
  const std::string second = books_.AddUser("second", "second-Secret1", {"1"});
  // Allowed because user 1 stays enabled; afterwards user 1 is again the only enabled
  // administrator.
  EXPECT_EQ(SetEnabled(second, "0"), kEnabledOk);
  EXPECT_EQ(SetEnabled("1", "0"), kLastAdministrator);
  EXPECT_EQ(SetEnabled(second, "1"), kEnabledOk);
  const std::string secondSession = books_.Login("second", "second-Secret1");
  // With second enabled again, user 1 may go; that also ends user 1's sessions, which is why its
  // login is refused and second re-enables it.
  EXPECT_EQ(SetEnabled("1", "0"), kEnabledOk);
  EXPECT_EQ(books_.LoginReply(kAdminUser, kAdminPassword), kDisabled);
  EXPECT_EQ(SetEnabled("1", "1", secondSession), kEnabledOk);

  // Enforced, only enabled users holding "/UpdateRoleRights" count: the accountants (carol) are
  // narrowed to enabling and disabling users, the clerks (bob) to reading.
  const std::string admin = books_.RenewAdminSession();
  const std::string carol = books_.AddUser("carol", "carol-Secret1", {"2"});
  auto operations = [](std::initializer_list<const char*> paths) {
    std::string list;
    for (const char* path : paths) list += Element("operation", path);
    return "<Operations>" + list + "</Operations>";
  };
  // Rights become enforced: role 3 may only read the chart and the users, role 2 may enable and
  // disable users and list them.
  ASSERT_EQ(books_.CallAs(admin, "/UpdateRoleRights",
                          "<enforced>1</enforced><Roles><Role><id>3</id>" + operations({"/GetChartOfAccounts", "/GetUsers"}) +
                              "</Role><Role><id>2</id>" + operations({"/SetUserEnabled", "/GetUsers"}) + "</Role></Roles>"),
            "<UpdateRoleRightsReply><isSuccess>1</isSuccess></UpdateRoleRightsReply>");
  // Disabling second leaves user 1 as the only enabled holder of "/UpdateRoleRights".
  EXPECT_EQ(SetEnabled(second, "0", admin), kEnabledOk);
  EXPECT_EQ(SetEnabled("1", "0", admin), kLastAdministrator);
  const std::string bobSession = books_.Login("bob", "bob-Secret1");
  // bob's role has neither "/SetUserEnabled" nor "/ResetUserPassword", so both are refused before
  // any change.
  EXPECT_EQ(SetEnabled("1", "0", bobSession), xml::kNotPermitted);
  EXPECT_EQ(books_.CallAs(bobSession, "/ResetUserPassword", Element("userid", "1") + Element("newpassword", "x")),
            xml::kNotPermitted);
  // carol may enable and disable, but not the administrator, who holds rights she lacks.
  const std::string carolSession = books_.Login("carol", "carol-Secret1");
  EXPECT_EQ(SetEnabled("1", "0", carolSession), xml::kNotPermitted);
  EXPECT_EQ(SetEnabled(bob, "0", carolSession), xml::kNotPermitted);  // bob holds "/GetChartOfAccounts"
  // carol may change herself, since she holds no right she lacks.
  EXPECT_EQ(SetEnabled(carol, "1", carolSession), kEnabledOk);
  EXPECT_EQ(SetEnabled(second, "1", admin), kEnabledOk);
  // Now second holds "/UpdateRoleRights" and is enabled, so user 1 may be disabled, as the table
  // confirms.
  EXPECT_EQ(SetEnabled("1", "0", admin), kEnabledOk);
  EXPECT_EQ(QueryRows(books_.Db(), "select isenabled from users where userid = 1"), (TRows{{"0"}}));
}

// Two administrators disable each other at the same moment, again and again: whatever the
// order, one of them stays enabled.
TEST_F(UserAccessTest, TwoAdministratorsDisablingEachOtherLeaveOneEnabled) {
  const std::string second = books_.AddUser("second", "second-Secret1", {"1"});
  // Thread i disables ids[1 - i], the other administrator.
  const std::string ids[2] = {"1", second};
  const std::pair<std::string, std::string> logins[2] = {{kAdminUser, kAdminPassword}, {"second", "second-Secret1"}};
  for (int round = 0; round < 6; ++round) {
    std::string sessions[2];
    // Fresh logins each round, since the previous round's disabling ended one of them's sessions.
    for (int i = 0; i < 2; ++i) sessions[i] = books_.Login(logins[i].first, logins[i].second);
    // Both threads wait here so their requests reach the service as nearly together as possible.
    std::latch start(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // The reply is not checked: which request wins depends on timing, and only the outcome in
        // the table is tested.
        books_.Server().Post("/SetUserEnabled", InSession(sessions[i], Element("userid", ids[1 - i]) + Element("isenabled", "0")));
      });
    }
    for (auto& t : threads) t.join();
    // Exactly one of the two must be enabled, whichever way the race went.
    const TRows enabled = QueryRows(books_.Db(), "select userid from users where isenabled = 1 and userid in (?, ?)", {ids[0], ids[1]});
    ASSERT_EQ(enabled.size(), 1u) << "round " << round;
    // The one left enables the other again for the next round.
    const int left = enabled[0][0] == ids[0] ? 0 : 1;
    const std::string session = books_.Login(logins[left].first, logins[left].second);
    ASSERT_EQ(SetEnabled(ids[1 - left], "1", session), kEnabledOk);
  }
}

}  // namespace
}  // namespace qv::test
