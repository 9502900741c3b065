// Changes of the period lock, of operation rights and of users' access through the real service,
// as the audit trail records them: who, from where, through which operation, which thing and what
// changed (a reset password without any value); nothing for a change that changes nothing or for
// one that fails; a refusal (not permitted, or a change that would lock the office out) as a
// "refusal" entry of its caller, though the refused request changed nothing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "processor/QVProcessor.h"
#include "processor/xml/ReplyDocument.h"
#include "tests/support/AuditTrailReader.h"
#include "tests/support/ServiceSession.h"

namespace qv::test {
namespace {

std::string Change(const std::string& field, const std::optional<std::string>& before,
                   const std::optional<std::string>& after) {
  std::string xml = "<change>" + Element("field", field);
  if (before) xml += Element("old", *before);
  if (after) xml += Element("new", *after);
  return xml + "</change>";
}

struct TExpected {
  std::string Operation, Entity, Key, Changes;
  std::string UserId = "1";
  std::string UserName = kAdminUser;
};

TExpected Refusal(const std::string& operation, const std::string& key, const std::string& reason) {
  return {operation, "refusal", key, Change("refused", std::nullopt, reason)};
}

TExpected With(TExpected entry, const std::string& changes) {
  entry.Changes = changes;
  return entry;
}

TEST(AccessAuditTest, EveryChangeOfLockRightsAndAccessIsRecorded) {
  TServiceSession books;
  const std::string bob = books.AddUser("bob", "bob-Secret1", {"3"});
  const std::string clerk = books.Login("bob", "bob-Secret1");
  const std::string start = ParseAuditTrail(books.Call("/GetAuditTrail")).Entries.back().Seq;
  std::string everyPath;
  for (std::string_view path : TQVProcessor::OperationPaths()) everyPath += (everyPath.empty() ? "" : ",") + std::string(path);
  const std::string narrowClerks =
      "<Roles><Role><id>3</id><Operations><operation>/GetUsers</operation>"
      "<operation>/GetChartOfAccounts</operation></Operations></Role></Roles>";

  const TExpected lock = {"/SetPeriodLock", "setting", "periodlock", ""};
  const TExpected rights = {"/UpdateRoleRights", "setting", "rights", ""};
  const struct {
    const char* Path;
    std::string Content;
    std::vector<TExpected> Entries;  // none or a refusal: the request does not succeed
    bool Succeeds = false;
    std::string Session = {};        // the administrator's when empty
  } steps[] = {
      {"/SetPeriodLock", Element("lockedthrough", "2026-03-31"), {With(lock, Change("lockedthrough", std::nullopt, "2026-03-31"))}},
      {"/SetPeriodLock", Element("lockedthrough", "2026-03-31"), {}, true},  // the same again: no change
      {"/SetPeriodLock", Element("lockedthrough", "2026-04-30"), {With(lock, Change("lockedthrough", "2026-03-31", "2026-04-30"))}},
      {"/SetPeriodLock", Element("lockedthrough", "2026-04-31"), {}},  // no such day
      {"/SetPeriodLock", "", {With(lock, Change("lockedthrough", "2026-04-30", std::nullopt))}},
      {"/UpdateRoleRights", "<enforced>1</enforced>" + narrowClerks,
       {With(rights, Change("enforced", "0", "1")),
        {"/UpdateRoleRights", "rolerights", "3", Change("operations", everyPath, "/GetUsers,/GetChartOfAccounts")}}},
      {"/SetPeriodLock", Element("lockedthrough", "2026-03-31"),
       {{"/SetPeriodLock", "refusal", "", Change("refused", std::nullopt, "Not permitted"), bob, "bob"}}, false, clerk},
      {"/UpdateRoleRights", "<Roles><Role><id>1</id><Operations/></Role><Role><id>2</id><Operations/></Role>"
                            "<Role><id>3</id><Operations/></Role></Roles>",
       {Refusal("/UpdateRoleRights", "", "This change would leave no one able to change rights")}},
      {"/SetUserEnabled", Element("userid", bob) + Element("isenabled", "0"),
       {{"/SetUserEnabled", "user", bob, Change("isenabled", "1", "0")}}},
      {"/SetUserEnabled", Element("userid", "1") + Element("isenabled", "0"),
       {Refusal("/SetUserEnabled", "1", "This change would leave no enabled administrator")}},
      {"/ResetUserPassword", Element("userid", bob) + Element("newpassword", "bob-Secret2"),
       {{"/ResetUserPassword", "password", bob, "<change><field>password</field></change>"}}},
      {"/ResetUserPassword", Element("userid", "999") + Element("newpassword", "x"), {}},
  };
  std::vector<TExpected> expected;
  for (const auto& step : steps) {
    const std::string reply = books.CallAs(step.Session.empty() ? books.AdminSession() : step.Session, step.Path, step.Content);
    const bool succeeded = reply.find("<isSuccess>1</isSuccess>") != std::string::npos;
    const bool refused = !step.Entries.empty() && step.Entries[0].Entity == "refusal";
    EXPECT_EQ(succeeded, step.Succeeds || (!step.Entries.empty() && !refused)) << step.Path << ": " << reply;
    expected.insert(expected.end(), step.Entries.begin(), step.Entries.end());
  }

  const TTrailPage trail = ParseAuditTrail(books.Call("/GetAuditTrail", Element("afterseq", start)));
  ASSERT_EQ(trail.Entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const TTrailEntry& e = trail.Entries[i];
    SCOPED_TRACE(expected[i].Operation + " " + expected[i].Key);
    EXPECT_EQ(e.Operation, expected[i].Operation);
    EXPECT_EQ(e.Entity, expected[i].Entity);
    EXPECT_EQ(e.EntityKey, expected[i].Key);
    EXPECT_EQ(e.Changes, expected[i].Changes);
    EXPECT_EQ(e.UserId, expected[i].UserId);
    EXPECT_EQ(e.UserName, expected[i].UserName);
    EXPECT_EQ(e.Address, "127.0.0.1");
  }
}

}  // namespace
}  // namespace qv::test
