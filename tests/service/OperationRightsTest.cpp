// Operation rights through the real service: the initial grant of every path to every role; with
// enforcement off nothing changes; with it on, an operation of every failure style refused with
// the fixed reply and nothing run, the always-allowed paths, unknown paths and roles, the
// lock-out guard (all or nothing), and changes of rights, of role assignments and of the whole
// database (a restore) counting from the very next request.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "processor/QVProcessor.h"
#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"
#include "tests/support/ServiceSession.h"

namespace qv::test {
namespace {

// The clerk's password also appears spelled out as the old password in the clerk's
// "/ChangePassword" call further down, so the two must change together.
constexpr const char* kClerkPassword = "clerk-Secret1";
// The whole reply of a successful "/UpdateRoleRights"; tests compare replies byte for byte, so any
// change in reply layout breaks every comparison against it.
constexpr const char* kUpdated = "<UpdateRoleRightsReply><isSuccess>1</isSuccess></UpdateRoleRightsReply>";
// The reply for a change refused because no one would be left able to change rights; it is
// compared whole, message text included.
const std::string kLockOut =
    xml::MessageFailure("UpdateRoleRightsReply", "This change would leave no one able to change rights");

// A <Role> item of "/UpdateRoleRights".
std::string RoleRights(const std::string& id, const std::vector<std::string>& paths) {
  // With no paths this stays empty and the item becomes "<Operations></Operations>", which gives
  // the role no operations at all.
  std::string operations;
  for (const std::string& path : paths) operations += Element("operation", path);
  return "<Role>" + Element("id", id) + "<Operations>" + operations + "</Operations></Role>";
}

// Every path from TQVProcessor::OperationPaths in that order, minus the ones in left;
// AllPathsBut({}) yields every path.
std::vector<std::string> AllPathsBut(const std::vector<std::string>& left) {
  std::vector<std::string> paths;
  for (std::string_view path : TQVProcessor::OperationPaths()) {
    if (std::find(left.begin(), left.end(), path) == left.end()) paths.emplace_back(path);
  }
  return paths;
}

// Each test gets a fresh TServiceSession, so rights changed in one test never reach another.
class OperationRightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Role "3" is the one listed as Clerk in the initial rights.
    clerkId_ = books_.AddUser("clerk", kClerkPassword, {"3"});
    // This session is opened before any rights change, so the tests show that changes reach
    // sessions already open.
    clerk_ = books_.Login("clerk", kClerkPassword);
  }

  // Runs through the session's own Call, not as the clerk.
  std::string Update(const std::string& content) { return books_.Call("/UpdateRoleRights", content); }
  // Clerks may only read the chart and enter debit vouchers; rights enforced.
  void NarrowClerks() {
    // Only role 3 is listed, so roles 1 and 2 keep every path and the lock-out guard does not
    // refuse this change.
    ASSERT_EQ(Update("<enforced>1</enforced><Roles>" +
                     RoleRights("3", {"/GetChartOfAccounts", "/CreateDebitVoucher"}) + "</Roles>"),
              kUpdated);
  }
  // Runs the path with the clerk's session.
  std::string AsClerk(const std::string& path, const std::string& content = "") { return books_.CallAs(clerk_, path, content); }
  // The full "/GetRoleRights" reply; tests take it before and after a refused change to prove
  // nothing was stored.
  std::string Rights() { return books_.Call("/GetRoleRights"); }

  TServiceSession books_;
  std::string clerkId_;
  std::string clerk_;
};

// The expected reply lists paths in OperationPaths order and roles 1, 2, 3; the comparison is
// exact, so any reordering fails it.
TEST_F(OperationRightsTest, EveryRoleStartsWithEveryPathAndNothingEnforced) {
  std::string operations;
  for (std::string_view path : TQVProcessor::OperationPaths()) operations += Element("operation", std::string(path));
  std::string expected = "<GetRoleRightsReply><isSuccess>1</isSuccess><enforced>0</enforced><Roles>";
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"1", "Administrator"}, {"2", "Accountant"}, {"3", "Clerk"}}) {
    expected += "<Role>" + Element("id", id) + Element("name", name) + "<Operations>" + operations + "</Operations></Role>";
  }
  EXPECT_EQ(Rights(), expected + "</Roles></GetRoleRightsReply>");

  // Narrowed but not enforced: the clerk still runs what it no longer holds, exactly as before.
  ASSERT_EQ(Update("<Roles>" + RoleRights("3", {"/GetChartOfAccounts"}) + "</Roles>"), kUpdated);
  // The clerk's reply must equal the caller's own reply for the same operation, so narrowing
  // without enforcement changes nothing.
  EXPECT_EQ(AsClerk("/GetUsers"), books_.Call("/GetUsers"));
  EXPECT_EQ(AsClerk("/CreateAccount", "<name>Petty cash</name><description>d</description><pcode>1</pcode>"),
            xml::kSuccessFixed);
  // The narrowing was still stored: role 3 holds only "/GetChartOfAccounts", and enforcement stays
  // off.
  const std::string rights = Rights();
  EXPECT_NE(rights.find("<enforced>0</enforced>"), std::string::npos);
  EXPECT_NE(rights.find("<Role><id>3</id><name>Clerk</name><Operations><operation>/GetChartOfAccounts</operation>"
                        "</Operations></Role>"),
            std::string::npos)
      << rights;
}

// Each refused operation must return kNotPermitted in place of its own reply style, and the
// queries after the loop prove none of them ran.
TEST_F(OperationRightsTest, EnforcedRightsRefuseEveryFailureStyleAndRunNothing) {
  NarrowClerks();
  const std::string options = books_.Call("/GetOptions");
  const struct {
    const char* Path;
    std::string Content;
  } refused[] = {
      {"/GetUsers", ""},                                   // empty failure reply
      {"/CreateUser", Element("username", "ghost") + Element("password", "p") + Element("description", "d") +
                          Element("fullname", "f") + Element("isenabled", "1")},  // message failure reply
      {"/ReportChartOfAccounts", ""},                      // unhandled
      {"/CreateAccount", "<name>Petty cash</name><description>d</description><pcode>1</pcode>"},  // fixed replies
      {"/ModifyOptions", "<Options><theme>dark</theme></Options>"},
      {"/SetPeriodLock", Element("lockedthrough", "2026-12-31")},
      {"/UpdateRoleRights", "<enforced>0</enforced>"},
      {"/UpdateUserRoles", Element("userid", clerkId_) + "<Roles><Role><roleid>1</roleid></Role></Roles>"},
  };
  // The database and options are checked after the whole loop, so a refused operation that ran
  // anyway would show up there.
  for (const auto& r : refused) EXPECT_EQ(AsClerk(r.Path, r.Content), xml::kNotPermitted) << r.Path;
  EXPECT_TRUE(QueryRows(books_.Db(), "select 1 from users where username = 'ghost'").empty());
  EXPECT_TRUE(QueryRows(books_.Db(), "select 1 from accmain where accname = 'Petty cash'").empty());
  EXPECT_EQ(books_.Call("/GetOptions"), options);
  // lockedthrough is still unset and rightsenforced is 1, as NarrowClerks left it; the refused
  // "/SetPeriodLock" and "/UpdateRoleRights" changed neither.
  EXPECT_EQ(QueryRows(books_.Db(), "select lockedthrough, rightsenforced from qvsettings"), (TRows{{"<null>", "1"}}));
  // The refused "/UpdateUserRoles" left the clerk with role 3 only.
  EXPECT_EQ(QueryRows(books_.Db(), "select rollid from qvrolesassigned where userid = ?", {clerkId_}), (TRows{{"3"}}));

  // What the clerk holds, and what everyone may always do.
  EXPECT_EQ(AsClerk("/GetChartOfAccounts"), books_.Call("/GetChartOfAccounts"));
  // "/CreateDebitVoucher" is one of the two paths NarrowClerks granted, so it runs while
  // enforcement is on.
  EXPECT_EQ(AsClerk("/CreateDebitVoucher", "<date>2026-05-02</date><details><detail><acccode>5-1</acccode>"
                                           "<amount>5</amount></detail></details>"),
            xml::kSuccessFixed);
  // Three paths are not ruled by rights. "/" still answers kNotAuthorized, an unknown path still
  // answers an empty reply, and "/ChangePassword" runs.
  EXPECT_EQ(AsClerk("/"), xml::kNotAuthorized);
  EXPECT_EQ(AsClerk("/NoSuchOperation"), "");
  EXPECT_EQ(AsClerk("/ChangePassword", "<oldpassword>clerk-Secret1</oldpassword><newpassword>clerk-Secret2</newpassword>"),
            "<ChangePasswordReply><isSuccess>1</isSuccess></ChangePasswordReply>");
  // Logging in with the new password proves the password change really took effect.
  EXPECT_FALSE(books_.Login("clerk", "clerk-Secret2").empty());

  // A user without any role holds nothing at all.
  const std::string loneId = books_.AddUser("lone", "lone-Secret1", {});
  const std::string lone = books_.Login("lone", "lone-Secret1");
  EXPECT_EQ(books_.CallAs(lone, "/GetChartOfAccounts"), xml::kNotPermitted);
  EXPECT_EQ(books_.CallAs(lone, "/GetPeriodLock"), xml::kNotPermitted);
  // Even with no role, "/ChangePassword" stays open.
  EXPECT_EQ(books_.CallAs(lone, "/ChangePassword", "<oldpassword>lone-Secret1</oldpassword><newpassword>x</newpassword>"),
            "<ChangePasswordReply><isSuccess>1</isSuccess></ChangePasswordReply>");
}

// The clerk's session from SetUp is reused throughout, so each change must apply to the next
// request without a new login.
TEST_F(OperationRightsTest, ChangesCountFromTheNextRequest) {
  NarrowClerks();
  EXPECT_EQ(AsClerk("/GetUsers"), xml::kNotPermitted);

  // A right granted to the role.
  ASSERT_EQ(Update("<Roles>" + RoleRights("3", {"/GetChartOfAccounts", "/GetUsers"}) + "</Roles>"), kUpdated);
  EXPECT_EQ(AsClerk("/GetUsers"), books_.Call("/GetUsers"));
  // The user's roles taken away, then a role with every right given.
  const std::string roles = "<UpdateUserRolesReply><isSuccess>1</isSuccess></UpdateUserRolesReply>";
  // Without <Roles>, "/UpdateUserRoles" takes every role from the user.
  ASSERT_EQ(books_.Call("/UpdateUserRoles", Element("userid", clerkId_)), roles);
  EXPECT_EQ(AsClerk("/GetChartOfAccounts"), xml::kNotPermitted);
  // Role 2 still holds every path, since NarrowClerks changed only role 3.
  ASSERT_EQ(books_.Call("/UpdateUserRoles", Element("userid", clerkId_) + "<Roles><Role><roleid>2</roleid></Role></Roles>"), roles);
  EXPECT_EQ(AsClerk("/GetOptions"), books_.Call("/GetOptions"));
  ASSERT_EQ(books_.Call("/UpdateUserRoles", Element("userid", clerkId_) + "<Roles><Role><roleid>3</roleid></Role></Roles>"), roles);
  EXPECT_EQ(AsClerk("/GetOptions"), xml::kNotPermitted);
  // Enforcement off: everything again.
  ASSERT_EQ(Update("<enforced>0</enforced>"), kUpdated);
  EXPECT_EQ(AsClerk("/GetOptions"), books_.Call("/GetOptions"));
}

// The backup is taken before NarrowClerks, so the restored database has enforcement off again.
TEST_F(OperationRightsTest, ARestoredDatabaseBringsItsOwnRights) {
  ASSERT_EQ(books_.Call("/RequestBackup"), "<RequestBackupReply><isSuccess>1</isSuccess></RequestBackupReply>");
  // Takes the name of the first <Backup> in the "/GetBackups" reply.
  xml::TRequestDocument backups(books_.Call("/GetBackups"));
  const std::string name = backups.Root().child("Backups").child("Backup").child_value("name");
  ASSERT_FALSE(name.empty());
  NarrowClerks();
  EXPECT_EQ(AsClerk("/GetUsers"), xml::kNotPermitted);

  ASSERT_EQ(books_.Call("/RequestRestore", Element("restore", name)),
            "<RequestRestoreReply><isSuccess>1</isSuccess></RequestRestoreReply>");
  EXPECT_EQ(AsClerk("/GetUsers"), books_.Call("/GetUsers"));
}

TEST_F(OperationRightsTest, NoChangeMayLeaveNobodyAbleToChangeRights) {
  const std::string before = Rights();
  const std::string clerkChange = RoleRights("3", {"/GetChartOfAccounts"});
  // The first of these lacks "/UpdateUserRoles" and the second lacks "/UpdateRoleRights"; removing
  // either path from every role must be refused.
  const std::vector<std::string> withoutRoles = AllPathsBut({"/UpdateUserRoles"});
  const std::vector<std::string> withoutRights = AllPathsBut({"/UpdateRoleRights"});
  // The administrator holds roles 1 to 3; each refused change also narrows the clerks, which must
  // not stay behind either.
  const std::string refused[] = {
      "<enforced>1</enforced><Roles>" + clerkChange + RoleRights("1", withoutRoles) + RoleRights("2", withoutRoles) +
          RoleRights("3", withoutRoles) + "</Roles>",
      "<enforced>1</enforced><Roles>" + clerkChange + RoleRights("1", withoutRights) + RoleRights("2", {}) +
          RoleRights("3", {}) + "</Roles>",
      "<Roles>" + clerkChange + "</Roles><enforced>1</enforced><Roles>" + RoleRights("1", {}) + RoleRights("2", {}) +
          RoleRights("3", {"/UpdateRoleRights"}) + "</Roles>",
  };
  // The clerk narrowing shares each refused request, so an unchanged Rights() shows the request
  // failed as a whole.
  for (const std::string& change : refused) {
    EXPECT_EQ(Update(change), kLockOut) << change;
    EXPECT_EQ(Rights(), before);
  }
  // Not enforced, the same narrowing is allowed: nobody is locked out of anything.
  ASSERT_EQ(Update(refused[0].substr(std::string("<enforced>1</enforced>").size())), kUpdated);
  // Enforcement alone is now refused, since the stored rights give "/UpdateUserRoles" to no role.
  EXPECT_EQ(Update("<enforced>1</enforced>"), kLockOut);
  // Giving role 1 every path again lets enforcement go on.
  ASSERT_EQ(Update("<enforced>1</enforced><Roles>" + RoleRights("1", AllPathsBut({})) + "</Roles>"), kUpdated);

  // Enforced: taking the last administrator's roles away fails in that operation's own style.
  EXPECT_EQ(books_.Call("/UpdateUserRoles", Element("userid", "1") + "<Roles><Role><roleid>3</roleid></Role></Roles>"), "");
  EXPECT_EQ(QueryRows(books_.Db(), "select rollid from qvrolesassigned where userid = 1 order by rollid"),
            (TRows{{"1"}, {"2"}, {"3"}}));
  // With a second administrator it may.
  books_.AddUser("second", "second-Secret1", {"1"});
  EXPECT_EQ(books_.Call("/UpdateUserRoles", Element("userid", "1") + "<Roles><Role><roleid>3</roleid></Role></Roles>"),
            "<UpdateUserRolesReply><isSuccess>1</isSuccess></UpdateUserRolesReply>");
}

// Each request pairs a valid clerk narrowing with one bad item: a path outside OperationPaths, a
// path in the wrong case, an unknown role, a role with no id, or an enforced value other than 0
// and 1. The valid part must not be stored.
TEST_F(OperationRightsTest, UnknownRolesPathsAndValuesFailTheWholeRequest) {
  const std::string before = Rights();
  const std::string clerkChange = RoleRights("3", {"/GetChartOfAccounts"});
  for (const std::string& change : {
           "<Roles>" + clerkChange + RoleRights("2", {"/GetUsers", "/NoSuchPath"}) + "</Roles>",
           "<Roles>" + clerkChange + RoleRights("2", {"/getusers"}) + "</Roles>",
           "<Roles>" + clerkChange + RoleRights("99", {"/GetUsers"}) + "</Roles>",
           "<Roles>" + clerkChange + "<Role><Operations><operation>/GetUsers</operation></Operations></Role></Roles>",
           "<Roles>" + clerkChange + "</Roles><enforced>2</enforced>",
           "<Roles>" + clerkChange + "</Roles><enforced>yes</enforced>",
       }) {
    const std::string reply = Update(change);
    // Only the reply's start is checked: failure plus an error element, whatever its message.
    EXPECT_EQ(reply.rfind("<UpdateRoleRightsReply><isSuccess>0</isSuccess><error>", 0), 0u) << change << ": " << reply;
    EXPECT_EQ(Rights(), before);
  }
}

}  // namespace
}  // namespace qv::test
