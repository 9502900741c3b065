// Users, roles and password operations against a real database made by setup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "processor/Passwords.h"
#include "processor/xml/RequestDocument.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/ServerFixture.h"

namespace qv::test {
namespace {

// Expected GetUsers reply for a fresh setup database, whose only user is the administrator that
// installation creates, including its description element.
constexpr const char* kAdminList =
    "<GetUsersReply><isSuccess>1</isSuccess><Users><User><userid>1</userid><username>admin</username>"
    "<fullname>Administrator</fullname><isenabled>1</isenabled><description>Created at installation</description>"
    "</User></Users></GetUsersReply>";
// ModifyUser and DeleteUser reply with the same user list, but each user has no description
// element.
constexpr const char* kAdminListWithoutDescription =
    "<GetUsersReply><isSuccess>1</isSuccess><Users><User><userid>1</userid><username>admin</username>"
    "<fullname>Administrator</fullname><isenabled>1</isenabled></User></Users></GetUsersReply>";
// Reply for an empty users table. It has isSuccess 0 and an error element instead of an empty
// Users element.
constexpr const char* kNoUsers = "<GetUsersReply><isSuccess>0</isSuccess><error>No users found</error></GetUsersReply>";

// The three roles setup creates, listed in roleid order. GetUserRoles always sends this block in
// full, before the user's own roles.
constexpr const char* kAllRoles =
    "<Roles><Role><name>Administrator</name><description>Manages users, roles, options and backups</description>"
    "<roleid>1</roleid></Role><Role><name>Accountant</name><description>Keeps the chart of accounts, vouchers and "
    "reports</description><roleid>2</roleid></Role><Role><name>Clerk</name><description>Enters vouchers</description>"
    "<roleid>3</roleid></Role></Roles>";

constexpr const char* kPasswordChanged = "<ChangePasswordReply><isSuccess>1</isSuccess></ChangePasswordReply>";
constexpr const char* kOldPasswordWrong =
    "<ChangePasswordReply><isSuccess>0</isSuccess><error>Old password is not correct</error></ChangePasswordReply>";

// Builds a well-formed CreateUser request. The description is fixed as "Front desk" and the
// fullname is "Full " plus the name. Name, password and enabled are pasted in unescaped, which
// lets the failure test build a 51-character name the same way.
std::string CreateUserRequest(const std::string& name, const std::string& password, const std::string& enabled = "1") {
  return "<CreateUser><username>" + name + "</username><password>" + password +
         "</password><description>Front desk</description><fullname>Full " + name + "</fullname><isenabled>" +
         enabled + "</isenabled></CreateUser>";
}

// Reads the password column straight from the database file, bypassing the processor. The
// at(0).at(0) calls throw std::out_of_range when the user is missing, so the test fails instead of
// comparing against an empty string.
std::string StoredPassword(const TProgramFolder& folder, const std::string& user) {
  return QueryRows(folder.DatabaseFile(), "select password from users where username = ?", {user}).at(0).at(0);
}

// Asks for a user's roles without a session argument. In contrast, the UpdateUserRoles calls below
// pass "1" as the acting user.
std::string RolesOf(TProcessorClient& client, const std::string& userId) {
  return client.Call("/GetUserRoles", "<r><userid>" + userId + "</userid></r>");
}

// The full expected GetUserRoles reply: every role first, then the given UserRole elements. For
// example, RolesReply("") is the reply for a user who holds no role.
std::string RolesReply(const std::string& userRoles) {
  return std::string("<GetUserRoles><isSuccess>1</isSuccess>") + kAllRoles + "<UserRoles>" + userRoles +
         "</UserRoles></GetUserRoles>";
}

// A UserRole element carries only the role name, not its id or description.
std::string UserRole(const std::string& name) { return "<UserRole><name>" + name + "</name></UserRole>"; }

// Each test gets its own program folder with a freshly set up database, plus a client bound to
// that file. folder_ is declared before client_ because members are initialised in declaration
// order, and client_ needs folder_.DatabaseFile().
class UsersTest : public ::testing::Test {
 protected:
  TProgramFolder folder_;
  TProcessorClient client_{folder_.DatabaseFile()};
};

// The three listing paths ignore the request body. An empty body, an unrelated element, a real
// ModifyUser body and non-XML text all give the same list. The users table, compared across every
// column, stays exactly as it was.
TEST_F(UsersTest, ListsUsersWithAndWithoutDescriptionAndChangesNothing) {
  const TRows before = QueryRows(folder_.DatabaseFile(), "select * from users order by userid");
  for (const std::string request : {"", "<r/>", "<ModifyUser><userid>1</userid><username>x</username></ModifyUser>",
                                    "not xml at all"}) {
    // Tags any failure inside the loop with the request that caused it.
    SCOPED_TRACE(request);
    EXPECT_EQ(client_.Call("/GetUsers", request), kAdminList);
    EXPECT_EQ(client_.Call("/ModifyUser", request), kAdminListWithoutDescription);
    EXPECT_EQ(client_.Call("/DeleteUser", request), kAdminListWithoutDescription);
  }
  EXPECT_EQ(QueryRows(folder_.DatabaseFile(), "select * from users order by userid"), before);
}

// Deleting every row, the administrator included, makes all three paths report "No users found"
// rather than an empty list.
TEST_F(UsersTest, EmptyUserTableGivesNoUsersFound) {
  ExecuteSql(folder_.DatabaseFile(), "delete from users");
  for (const char* path : {"/GetUsers", "/ModifyUser", "/DeleteUser"}) {
    EXPECT_EQ(client_.Call(path, "<r/>"), kNoUsers) << path;
  }
}

// The reply turns the markup characters in fullname into entities and the UTF-8 é into the numeric
// reference 233. A NULL description still appears, as an empty element.
TEST_F(UsersTest, ListEscapesMarkupAndNonAsciiText) {
  ExecuteSql(folder_.DatabaseFile(), "update users set fullname = ?, description = NULL", {"R&D <Lab> \xC3\xA9"});
  EXPECT_EQ(client_.Call("/GetUsers", ""),
            "<GetUsersReply><isSuccess>1</isSuccess><Users><User><userid>1</userid><username>admin</username>"
            "<fullname>R&amp;D &lt;Lab&gt; &#233;</fullname><isenabled>1</isenabled><description></description>"
            "</User></Users></GetUsersReply>");
}

// The stored value must differ from the password, must not contain it, must not be in legacy form,
// and must still verify. Login succeeds with the right password and throws std::runtime_error with
// a wrong one. userlevel is stored as 1 although the request has no such element.
TEST_F(UsersTest, CreateUserStoresAHashAndTheUserCanLogIn) {
  EXPECT_EQ(client_.Call("/CreateUser", CreateUserRequest("clerk", "Clerk-pass1")),
            "<CreateUserReply><isSuccess>1</isSuccess></CreateUserReply>");
  const TRows rows = QueryRows(folder_.DatabaseFile(),
                               "select username, description, fullname, isenabled, userlevel from users where username = ?",
                               {"clerk"});
  EXPECT_EQ(rows, (TRows{{"clerk", "Front desk", "Full clerk", "1", "1"}}));
  const std::string stored = StoredPassword(folder_, "clerk");
  EXPECT_NE(stored, "Clerk-pass1");
  EXPECT_EQ(stored.find("Clerk-pass1"), std::string::npos);
  EXPECT_FALSE(IsLegacyPassword(stored));
  EXPECT_TRUE(VerifyPassword(stored, "Clerk-pass1"));
  EXPECT_NO_THROW(client_.LoginUserId("clerk", "Clerk-pass1"));
  EXPECT_THROW(client_.LoginUserId("clerk", "wrong"), std::runtime_error);
}

// isenabled 0 is accepted at creation. Login with the correct password then answers "Account is
// disabled" instead of a password error.
TEST_F(UsersTest, CreateUserWithIsEnabledZeroIsRefusedAtLogin) {
  ASSERT_EQ(client_.Call("/CreateUser", CreateUserRequest("sleeper", "Sleep-pass1", "0")),
            "<CreateUserReply><isSuccess>1</isSuccess></CreateUserReply>");
  EXPECT_EQ(client_.Call("/Login", "<r><user>sleeper</user><password>Sleep-pass1</password></r>"),
            "<LoginReply><isSuccess>0</isSuccess><error>Account is disabled</error></LoginReply>");
}

TEST_F(UsersTest, CreateUserFailuresWriteNothing) {
  const std::string ok = CreateUserRequest("bob", "Bob-pass1");
  // In order, the cases lack description, have an empty or self-closing fullname, lack username,
  // password or isenabled, nest an element in username, give a non-numeric isenabled, use a
  // 51-character name, or cut off the last three characters. That last cut leaves "</CreateUs",
  // which is not well-formed.
  const std::vector<std::string> requests = {
      "<r><username>bob</username><password>p</password><fullname>Bob</fullname><isenabled>1</isenabled></r>",
      "<r><username>bob</username><password>p</password><description>d</description><fullname></fullname>"
      "<isenabled>1</isenabled></r>",
      "<r><username>bob</username><password>p</password><description>d</description><fullname/>"
      "<isenabled>1</isenabled></r>",
      "<r><password>p</password><description>d</description><fullname>Bob</fullname><isenabled>1</isenabled></r>",
      "<r><username>bob</username><description>d</description><fullname>Bob</fullname><isenabled>1</isenabled></r>",
      "<r><username>bob</username><password>p</password><description>d</description><fullname>Bob</fullname></r>",
      "<r><username><b>bob</b></username><password>p</password><description>d</description><fullname>Bob</fullname>"
      "<isenabled>1</isenabled></r>",
      "<r><username>bob</username><password>p</password><description>d</description><fullname>Bob</fullname>"
      "<isenabled>yes</isenabled></r>",                                // the database cannot convert it
      CreateUserRequest(std::string(51, 'u'), "Long-name1"),          // longer than the column
      ok.substr(0, ok.size() - 3),                                     // not well-formed
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    const std::string reply = client_.Call("/CreateUser", request);
    // rfind with start position 0 tests whether the reply starts with the failure prefix.
    EXPECT_EQ(reply.rfind("<CreateUserReply><isSuccess>0</isSuccess><error>", 0), 0u) << reply;
    // Being longer than the template with an empty error element proves the error text is not
    // empty.
    EXPECT_GT(reply.size(), std::string("<CreateUserReply><isSuccess>0</isSuccess><error></error></CreateUserReply>").size());
  }
  // Only the administrator remains, so no failed request inserted a row.
  EXPECT_EQ(QueryRows(folder_.DatabaseFile(), "select count(*) from users"), (TRows{{"1"}}));
}

// The administrator holds all three roles after setup. An unknown userid still succeeds, with all
// roles and none of its own. A missing or non-numeric userid gets the empty reply.
TEST_F(UsersTest, GetUserRolesListsAllRolesAndTheUsersOwn) {
  EXPECT_EQ(RolesOf(client_, "1"), RolesReply(UserRole("Administrator") + UserRole("Accountant") + UserRole("Clerk")));
  EXPECT_EQ(RolesOf(client_, "999"), RolesReply(""));
  EXPECT_EQ(client_.Call("/GetUserRoles", "<r/>"), "");
  EXPECT_EQ(client_.Call("/GetUserRoles", "<r><userid>one</userid></r>"), "");
}

// With no roles defined at all, both Roles and UserRoles still appear, as empty elements.
TEST_F(UsersTest, GetUserRolesWithoutRolesKeepsBothGroups) {
  ExecuteSql(folder_.DatabaseFile(), "delete from qvrolesassigned");
  ExecuteSql(folder_.DatabaseFile(), "delete from qvroles");
  EXPECT_EQ(RolesOf(client_, "1"),
            "<GetUserRoles><isSuccess>1</isSuccess><Roles></Roles><UserRoles></UserRoles></GetUserRoles>");
}

// Each case replaces whatever the previous one left, because all cases share one database. The
// second case shows that Role items from every Roles group are taken and other items ignored. Its
// result is listed in roleid order (Accountant, Clerk), not in request order (3, then 2).
TEST_F(UsersTest, UpdateUserRolesReplacesTheAssignments) {
  struct TCase {
    const char* Name;
    std::string Request;
    std::string Roles;
  };
  // The administrator changes its own roles; once it has given up the Administrator role it may no
  // longer grant it, so the case that keeps that role comes first.
  const std::vector<TCase> cases = {
      {"one role", "<r><userid>1</userid><Roles><Role><roleid>1</roleid></Role></Roles></r>", UserRole("Administrator")},
      {"two roles over two groups, other items skipped",
       "<r><userid>1</userid><Roles><Role><roleid>3</roleid></Role><Other><roleid>1</roleid></Other></Roles>"
       "<Roles><Role><roleid>2</roleid></Role></Roles></r>",
       UserRole("Accountant") + UserRole("Clerk")},
      {"empty Roles", "<r><userid>1</userid><Roles/></r>", ""},
      {"no Roles at all", "<r><userid>1</userid></r>", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The third argument makes user 1 the acting user of the call.
    EXPECT_EQ(client_.Call("/UpdateUserRoles", c.Request, "1"),
              "<UpdateUserRolesReply><isSuccess>1</isSuccess></UpdateUserRolesReply>");
    EXPECT_EQ(RolesOf(client_, "1"), RolesReply(c.Roles));
  }
}

// After user 1 is reduced to the Clerk role, a new login produces exactly one session, and its
// Roles list holds only "Clerk".
TEST_F(UsersTest, UpdatedRolesReachTheNextLogin) {
  ASSERT_EQ(client_.Call("/UpdateUserRoles", "<r><userid>1</userid><Roles><Role><roleid>3</roleid></Role></Roles></r>", "1"),
            "<UpdateUserRolesReply><isSuccess>1</isSuccess></UpdateUserRolesReply>");
  client_.LoginUserId();
  ASSERT_EQ(client_.Sessions().size(), 1u);
  EXPECT_EQ(client_.Sessions()[0]->Roles, (std::vector<std::string>{"Clerk"}));
}

// Every request below either names a valid role 2 next to a bad entry, lacks the userid, or is cut
// off. Role 2 is never assigned, so a request is applied whole or not at all.
TEST_F(UsersTest, FailingUpdateUserRolesKeepsTheOldAssignments) {
  const std::string before = RolesOf(client_, "1");
  for (const std::string request : {
           "<r><userid>1</userid><Roles><Role><roleid>2</roleid></Role><Role><roleid></roleid></Role></Roles></r>",
           "<r><userid>1</userid><Roles><Role><roleid>2</roleid></Role><Role><roleid>x</roleid></Role></Roles></r>",
           "<r><userid>1</userid><Roles><Role><roleid>2</roleid></Role><Role><roleid><a/></roleid></Role></Roles></r>",
           "<r><Roles><Role><roleid>2</roleid></Role></Roles></r>",
           "<r><userid>1</userid><Roles>",
       }) {
    SCOPED_TRACE(request);
    // These failures answer with an empty body, not an error element.
    EXPECT_EQ(client_.Call("/UpdateUserRoles", request, "1"), "");
    EXPECT_EQ(RolesOf(client_, "1"), before);
  }
}

// Repeating the same request fails, because the old password in it no longer matches. Afterwards
// only the new password logs in, and the stored value is a hash that does not contain it.
TEST_F(UsersTest, ChangePasswordWorksOnceAndStoresAHash) {
  const std::string id = client_.LoginUserId();
  const std::string request = "<r><oldpassword>admin-Secret1</oldpassword><newpassword>Next-Secret2</newpassword></r>";
  EXPECT_EQ(client_.Call("/ChangePassword", request, id), kPasswordChanged);
  EXPECT_EQ(client_.Call("/ChangePassword", request, id), kOldPasswordWrong);

  const std::string stored = StoredPassword(folder_, kAdminUser);
  EXPECT_EQ(stored.find("Next-Secret2"), std::string::npos);
  EXPECT_TRUE(VerifyPassword(stored, "Next-Secret2"));
  EXPECT_NO_THROW(client_.LoginUserId(kAdminUser, "Next-Secret2"));
  EXPECT_THROW(client_.LoginUserId(kAdminUser, kAdminPassword), std::runtime_error);
}

// A wrong old password leaves the stored value byte for byte unchanged.
TEST_F(UsersTest, WrongOldPasswordWritesNothing) {
  const std::string id = client_.LoginUserId();
  const std::string before = StoredPassword(folder_, kAdminUser);
  EXPECT_EQ(client_.Call("/ChangePassword", "<r><oldpassword>guess</oldpassword><newpassword>x</newpassword></r>", id),
            kOldPasswordWrong);
  EXPECT_EQ(StoredPassword(folder_, kAdminUser), before);
}

// The second user shares the administrator's password, so the old-password check would pass for
// either account. The userid 2 in the request is ignored and only the session's user is changed.
TEST_F(UsersTest, ChangePasswordChangesOnlyTheSessionUser) {
  ASSERT_EQ(client_.Call("/CreateUser", CreateUserRequest("other", "admin-Secret1")),
            "<CreateUserReply><isSuccess>1</isSuccess></CreateUserReply>");
  const std::string otherBefore = StoredPassword(folder_, "other");
  const std::string id = client_.LoginUserId();
  ASSERT_EQ(client_.Call("/ChangePassword",
                         "<r><userid>2</userid><oldpassword>admin-Secret1</oldpassword><newpassword>Mine-3</newpassword></r>",
                         id),
            kPasswordChanged);
  EXPECT_EQ(StoredPassword(folder_, "other"), otherBefore);
  EXPECT_TRUE(VerifyPassword(StoredPassword(folder_, kAdminUser), "Mine-3"));
}

// The account is disabled after the session is opened, and the password change still succeeds
// through that session.
TEST_F(UsersTest, ChangePasswordSucceedsForADisabledUserWithASession) {
  const std::string id = client_.LoginUserId();
  ExecuteSql(folder_.DatabaseFile(), "update users set isenabled = 0 where userid = ?", {id});
  EXPECT_EQ(client_.Call("/ChangePassword",
                         "<r><oldpassword>admin-Secret1</oldpassword><newpassword>Later-4</newpassword></r>", id),
            kPasswordChanged);
}

// Cases: no newpassword, an empty newpassword, no oldpassword, and a cut-off document. All give
// the empty reply and leave the stored password untouched.
TEST_F(UsersTest, ChangePasswordFailuresGiveTheEmptyReply) {
  const std::string id = client_.LoginUserId();
  const std::string before = StoredPassword(folder_, kAdminUser);
  for (const std::string request : {"<r><oldpassword>admin-Secret1</oldpassword></r>",
                                    "<r><oldpassword>admin-Secret1</oldpassword><newpassword/></r>",
                                    "<r><newpassword>x</newpassword></r>", "<r><oldpassword>admin-Secret1"}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(client_.Call("/ChangePassword", request, id), "");
  }
  EXPECT_EQ(StoredPassword(folder_, kAdminUser), before);
}

// Both rows are inserted directly with clear-text passwords. A successful login rewrites old1's
// value as a hash of the same password.
TEST_F(UsersTest, LegacyClearTextPasswordsAreAcceptedAndReplacedByHashes) {
  ExecuteSql(folder_.DatabaseFile(),
             "insert into users (username, password, fullname, description, isenabled, userlevel) "
             "values ('old1', 'plain-One', 'Old One', '', 1, 1)");
  ExecuteSql(folder_.DatabaseFile(),
             "insert into users (username, password, fullname, description, isenabled, userlevel) "
             "values ('old2', 'plain-Two', 'Old Two', '', 1, 1)");

  // At login.
  EXPECT_NO_THROW(client_.LoginUserId("old1", "plain-One"));
  EXPECT_FALSE(IsLegacyPassword(StoredPassword(folder_, "old1")));
  EXPECT_TRUE(VerifyPassword(StoredPassword(folder_, "old1"), "plain-One"));

  // At a password change (the stored clear text is the old password).
  const std::string id = QueryRows(folder_.DatabaseFile(), "select userid from users where username = 'old2'").at(0).at(0);
  // For old2 the stored clear text serves as the old password. The new value is stored as a hash,
  // not in legacy form.
  EXPECT_EQ(client_.Call("/ChangePassword", "<r><oldpassword>plain-Two</oldpassword><newpassword>New-Two</newpassword></r>",
                         id),
            kPasswordChanged);
  const std::string stored = StoredPassword(folder_, "old2");
  EXPECT_FALSE(IsLegacyPassword(stored));
  EXPECT_TRUE(VerifyPassword(stored, "New-Two"));
}



// The same flow over the running server, where each body is wrapped in a session. The
// administrator creates a user, sees it in the list, and the new user changes its own password
// once. A second attempt with the same request fails, while both the new password and the
// administrator's unchanged password still log in.
TEST(UsersServiceTest, CreateUserAndChangePasswordOverTls) {
  TProgramFolder folder;
  TServerFixture server(folder.Home());
  server.Start();
  // ServiceLogin returns a session value that InSession puts into each request. A non-empty value
  // marks a successful login.
  const std::string admin = ServiceLogin(server, kAdminUser, kAdminPassword);
  const THttpResult created = server.Post(
      "/CreateUser", InSession(admin, "<username>clerk</username><password>Clerk-1</password><description>d</description>"
                                      "<fullname>Clerk</fullname><isenabled>1</isenabled>"));
  EXPECT_EQ(created.Status, 200);
  EXPECT_EQ(created.Body, "<CreateUserReply><isSuccess>1</isSuccess></CreateUserReply>");
  EXPECT_NE(server.Post("/GetUsers", InSession(admin, "")).Body.find("<username>clerk</username>"), std::string::npos);

  const std::string clerk = ServiceLogin(server, "clerk", "Clerk-1");
  const std::string change = "<oldpassword>Clerk-1</oldpassword><newpassword>Clerk-2</newpassword>";
  EXPECT_EQ(server.Post("/ChangePassword", InSession(clerk, change)).Body, kPasswordChanged);
  EXPECT_EQ(server.Post("/ChangePassword", InSession(clerk, change)).Body, kOldPasswordWrong);
  EXPECT_FALSE(ServiceLogin(server, "clerk", "Clerk-2").empty());
  // The administrator's password is untouched.
  EXPECT_FALSE(ServiceLogin(server, kAdminUser, kAdminPassword).empty());
}

}  // namespace
}  // namespace qv::test
