// How long a session lives, through the real service: only while its user row carries it (a
// disabled account, a password set anew, a removed user, a restore that takes the user away or
// gives the id to someone else), until "/Logout", or until it has been idle for the configured
// time; and a request naming an unknown session writes nothing to the database. A user disabled
// while clients keep 40 of its sessions busy is refused on every one of them, on one instance
// and on two instances sharing a database.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/InstallSettings.h"
#include "processor/db/Attachment.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/ServiceSession.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TwoInstances.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEnabledOk = "<SetUserEnabledReply><isSuccess>1</isSuccess></SetUserEnabledReply>";
constexpr const char* kLogoutOk = "<LogoutReply><isSuccess>1</isSuccess></LogoutReply>";
// A lookup on one instance may keep a session for this long before it reads it again.
constexpr auto kCacheTime = 2s;

bool Succeeded(const std::string& reply) { return reply.find("<isSuccess>1</isSuccess>") != std::string::npos; }

std::string CreateUserRequest(const std::string& name, const std::string& password) {
  return Element("username", name) + Element("password", password) + Element("description", "test") +
         Element("fullname", name) + Element("isenabled", "1");
}

// Clients that keep sessions busy: each thread sends "/GetPeriodLock" in turn over the sessions
// and the instances until stopped, and counts the replies that are neither an answer nor the
// refusal of an ended session (a status other than 200, say).
class TBusyClients {
 public:
  TBusyClients(std::vector<TServerFixture*> instances, std::vector<std::string> sessions, int threads)
      : instances_(std::move(instances)), sessions_(std::move(sessions)) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, t] {
        for (std::size_t i = static_cast<std::size_t>(t); !stop_; ++i) {
          TServerFixture& instance = *instances_[i % instances_.size()];
          const THttpResult reply = instance.Post("/GetPeriodLock", InSession(sessions_[i % sessions_.size()], ""));
          if (reply.Status != 200 || (!Succeeded(reply.Body) && reply.Body != xml::kNotAuthorized)) ++odd_;
          ++sent_;
        }
      });
    }
  }
  ~TBusyClients() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int Odd() const { return odd_; }
  int Sent() const { return sent_; }

 private:
  std::vector<TServerFixture*> instances_;
  std::vector<std::string> sessions_;
  std::atomic<bool> stop_{false};
  std::atomic<int> odd_{0}, sent_{0};
  std::vector<std::thread> threads_;
};

// Makes user name on the instance, logs it in count times there and returns the sessions.
std::vector<std::string> UserWithSessions(TServerFixture& instance, const std::string& admin, const std::string& name,
                                          int count) {
  EXPECT_EQ(instance.Post("/CreateUser", InSession(admin, CreateUserRequest(name, name + "-Secret1"))).Body,
            "<CreateUserReply><isSuccess>1</isSuccess></CreateUserReply>");
  std::vector<std::string> sessions;
  for (int i = 0; i < count; ++i) sessions.push_back(ServiceLogin(instance, name, name + "-Secret1"));
  return sessions;
}

bool Works(TServerFixture& instance, const std::string& session) {
  return Succeeded(instance.Post("/GetPeriodLock", InSession(session, "")).Body);
}

class SessionLife : public ::testing::Test {
 public:
  std::string UserId(const std::string& name) {
    return QueryRows(books_.Db(), "select userid from users where username = ?", {name}).at(0).at(0);
  }
  bool Works(const std::string& session) { return test::Works(books_.Server(), session); }

  TServiceSession books_;
};

TEST_F(SessionLife, ADisabledUserIsRefusedOnEveryBusySession) {
  const std::vector<std::string> sessions = UserWithSessions(books_.Server(), books_.AdminSession(), "bob", 40);
  TBusyClients clients({&books_.Server()}, sessions, 3);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(books_.Call("/SetUserEnabled", Element("userid", UserId("bob")) + Element("isenabled", "0")), kEnabledOk);
  const auto replied = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(replied + kCacheTime);
  for (const std::string& session : sessions) EXPECT_FALSE(Works(session));
  clients.Stop();
  EXPECT_EQ(clients.Odd(), 0) << "of " << clients.Sent();
  EXPECT_EQ(QueryRows(books_.Db(), "select isenabled from users where username = 'bob'"), (TRows{{"0"}}));
  EXPECT_TRUE(Works(books_.AdminSession()));
}

class SessionLifeTwoInstances : public TTwoInstances {};

TEST_F(SessionLifeTwoInstances, ADisabledUserIsRefusedOnEveryBusySessionOnBothInstances) {
  const std::string admin = ServiceLogin(first_, kAdminUser, kAdminPassword);
  std::vector<std::string> sessions = UserWithSessions(first_, admin, "bob", 20);
  for (int i = 0; i < 20; ++i) sessions.push_back(ServiceLogin(second_, "bob", "bob-Secret1"));
  for (const std::string& session : sessions) ASSERT_TRUE(Works(first_, session) && Works(second_, session));
  TBusyClients clients({&first_, &second_}, sessions, 3);
  std::this_thread::sleep_for(300ms);
  std::string bob;
  {
    auto attachment = db::TAttachment::Open(database_.Address(folder_.DatabaseFile()));
    db::TTransaction tr(attachment, true);
    db::TStatement id(tr, "select userid from users where username = 'bob'");
    id.Open();
    ASSERT_TRUE(id.Fetch());
    bob = id.Text(0);
  }
  const THttpResult reply = first_.Post("/SetUserEnabled", InSession(admin, Element("userid", bob) + Element("isenabled", "0")));
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, kEnabledOk);
  const auto replied = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(replied + kCacheTime);
  for (const std::string& session : sessions) {
    EXPECT_FALSE(Works(first_, session));
    EXPECT_FALSE(Works(second_, session));
  }
  clients.Stop();
  EXPECT_EQ(clients.Odd(), 0) << "of " << clients.Sent();
  EXPECT_TRUE(Works(first_, admin) && Works(second_, admin));
}

// What ends a user's sessions, and what does not: a change through the service ends them at
// once; a row removed behind the service's back, within the cache time.
TEST_F(SessionLife, SessionsEndWithTheirUserRow) {
  struct TCase {
    const char* Name;
    std::function<void(SessionLife&, const std::string& userId, const std::string& ownSession)> Change;
    bool Behind;       // made behind the service's back: wait for the cache
    bool OwnSurvives;  // the session the change was made in goes on
  };
  const TCase cases[] = {
      {"disabled",
       [](SessionLife& t, const std::string& id, const std::string&) {
         EXPECT_EQ(t.books_.Call("/SetUserEnabled", Element("userid", id) + Element("isenabled", "0")), kEnabledOk);
       },
       false, false},
      {"reset",
       [](SessionLife& t, const std::string& id, const std::string&) {
         EXPECT_TRUE(Succeeded(t.books_.Call("/ResetUserPassword", Element("userid", id) + Element("newpassword", "New-Secret2"))));
       },
       false, false},
      {"own password changed",
       [](SessionLife& t, const std::string&, const std::string& own) {
         EXPECT_TRUE(Succeeded(t.books_.CallAs(own, "/ChangePassword", Element("oldpassword", std::string("own password changed") + "-Secret1") +
                                                                        Element("newpassword", "New-Secret2"))));
       },
       false, true},
      {"removed",
       [](SessionLife& t, const std::string& id, const std::string&) {
         ExecuteSql(t.books_.Db(), "delete from qvrolesassigned where userid = ?", {id});
         ExecuteSql(t.books_.Db(), "delete from users where userid = ?", {id});
       },
       true, false},
      {"password set behind the service",
       [](SessionLife& t, const std::string& id, const std::string&) {
         ExecuteSql(t.books_.Db(), "update users set password = 'plain' where userid = ?", {id});
       },
       true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = c.Name;
    const std::vector<std::string> sessions = UserWithSessions(books_.Server(), books_.AdminSession(), name, 3);
    for (const std::string& session : sessions) ASSERT_TRUE(Works(session));
    c.Change(*this, UserId(name), sessions[0]);
    if (c.Behind) std::this_thread::sleep_for(kCacheTime + 200ms);
    EXPECT_EQ(Works(sessions[0]), c.OwnSurvives);
    for (std::size_t i = 1; i < sessions.size(); ++i) EXPECT_FALSE(Works(sessions[i])) << i;
    EXPECT_TRUE(Works(books_.AdminSession()));
  }
  // Enabling, or a change to another user, ends nobody's sessions.
  const std::vector<std::string> carol = UserWithSessions(books_.Server(), books_.AdminSession(), "carol", 1);
  EXPECT_EQ(books_.Call("/SetUserEnabled", Element("userid", UserId("disabled")) + Element("isenabled", "1")), kEnabledOk);
  EXPECT_EQ(books_.Call("/SetUserEnabled", Element("userid", UserId("carol")) + Element("isenabled", "1")), kEnabledOk);
  EXPECT_TRUE(Works(carol[0]));
}

// The fraud case: a backup from before a user was made is restored; that user's session ends,
// and the next user made, who gets the same id, inherits nothing of it.
TEST_F(SessionLife, ARestoreThatRemovesAUserEndsItsSessionAndTheReusedIdInheritsNothing) {
  EXPECT_TRUE(Succeeded(books_.Call("/RequestBackup")));
  const std::string listing = books_.Call("/GetBackups");
  const auto from = listing.find("<name>") + 6;
  const std::string backup = listing.substr(from, listing.find("</name>") - from);
  const std::string mallory = UserWithSessions(books_.Server(), books_.AdminSession(), "mallory", 1)[0];
  const std::string malloryId = UserId("mallory");
  ASSERT_TRUE(Works(mallory));

  ASSERT_EQ(books_.Call("/RequestRestore", Element("restore", backup)),
            "<RequestRestoreReply><isSuccess>1</isSuccess></RequestRestoreReply>");
  EXPECT_FALSE(Works(mallory));
  EXPECT_TRUE(Works(books_.AdminSession()));  // the administrator's row is the same in the backup

  const std::string newcomer = UserWithSessions(books_.Server(), books_.AdminSession(), "newcomer", 1)[0];
  EXPECT_EQ(UserId("newcomer"), malloryId);
  EXPECT_FALSE(Works(mallory));
  EXPECT_EQ(books_.CallAs(mallory, "/ChangePassword", Element("oldpassword", "newcomer-Secret1") + Element("newpassword", "x")),
            xml::kNotAuthorized);
  EXPECT_TRUE(Works(newcomer));
  EXPECT_EQ(books_.LoginReply("newcomer", "x").find("<isSuccess>1"), std::string::npos);
}

TEST_F(SessionLife, LogoutEndsOnlyTheCallersSessionWithRightsOffAndOn) {
  const std::vector<std::string> sessions = UserWithSessions(books_.Server(), books_.AdminSession(), "dora", 3);
  EXPECT_EQ(books_.CallAs(sessions[0], "/Logout"), kLogoutOk);
  EXPECT_EQ(books_.CallAs(sessions[0], "/GetPeriodLock"), xml::kNotAuthorized);
  EXPECT_EQ(books_.CallAs(sessions[0], "/Logout"), xml::kNotAuthorized);
  EXPECT_TRUE(Works(sessions[1]));

  // Enforced rights: dora holds no role, and may still log out.
  ASSERT_EQ(books_.Call("/UpdateRoleRights", "<enforced>1</enforced><Roles><Role><id>3</id><Operations>" +
                                                 Element("operation", "/GetUsers") + "</Operations></Role></Roles>"),
            "<UpdateRoleRightsReply><isSuccess>1</isSuccess></UpdateRoleRightsReply>");
  EXPECT_EQ(books_.CallAs(sessions[1], "/GetPeriodLock"), xml::kNotPermitted);
  EXPECT_EQ(books_.CallAs(sessions[1], "/Logout"), kLogoutOk);
  EXPECT_EQ(books_.CallAs(sessions[1], "/GetPeriodLock"), xml::kNotAuthorized);
  EXPECT_EQ(books_.CallAs(sessions[2], "/GetPeriodLock"), xml::kNotPermitted);
  EXPECT_EQ(books_.Call("/Logout"), kLogoutOk);
  EXPECT_EQ(books_.Call("/GetPeriodLock"), xml::kNotAuthorized);
}

// An idle limit of a few seconds stands for the configured minutes: a session in use goes on,
// one left alone for longer than the limit ends.
TEST_F(SessionLife, ASessionIdleForLongerThanTheLimitEnds) {
  const std::vector<std::string> sessions = UserWithSessions(books_.Server(), books_.AdminSession(), "erin", 2);
  constexpr auto kLimit = 6s;
  books_.Server().Server().SetSessionIdleLimit(kLimit);
  const auto until = std::chrono::steady_clock::now() + kLimit + 2s;
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_TRUE(Works(sessions[0]));
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_FALSE(Works(sessions[1]));
  EXPECT_TRUE(Works(sessions[0]));
  books_.Server().Server().SetSessionIdleLimit(0ms);
  books_.RenewAdminSession();
}

// The database's own counts of rows written and pages written, read in a read-only transaction.
std::vector<std::string> WriteCounts(const std::filesystem::path& database) {
  auto attachment = db::TAttachment::Open(TestDatabase(database));
  db::TTransaction tr(attachment, true);
  db::TStatement counts(tr,
                        "select r.mon$record_inserts, r.mon$record_updates, r.mon$record_deletes, i.mon$page_writes "
                        "from mon$database d join mon$record_stats r on r.mon$stat_id = d.mon$stat_id "
                        "join mon$io_stats i on i.mon$stat_id = d.mon$stat_id");
  counts.Open();
  counts.Fetch();
  return {counts.Text(0), counts.Text(1), counts.Text(2), counts.Text(3)};
}

TEST_F(SessionLife, ARequestNamingAnUnknownSessionWritesNothing) {
  std::mt19937 random(7);
  const char* alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::vector<std::string> unknown(30);
  for (std::string& id : unknown) {
    for (int i = 0; i < 120; ++i) id += alphabet[random() % 62];
  }
  // Whatever the last requests left to be written is written first.
  std::this_thread::sleep_for(500ms);
  const std::vector<std::string> before = WriteCounts(books_.Db());
  for (const std::string& id : unknown) EXPECT_EQ(books_.CallAs(id, "/GetPeriodLock"), xml::kNotAuthorized);
  const std::vector<std::string> after = WriteCounts(books_.Db());
  // No row is written; a write transaction would write pages for every request, while the
  // engine's own housekeeping may write a page or two meanwhile.
  EXPECT_EQ(std::vector(after.begin(), after.begin() + 3), std::vector(before.begin(), before.begin() + 3));
  EXPECT_LT(std::stol(after[3]) - std::stol(before[3]), 5) << "page writes for " << unknown.size() << " requests";
}

TEST(SessionIdleSetting, ReadFromTheInstallationSettings) {
  TTempFolder folder;
  auto write = [&](const std::string& text) { std::ofstream(folder.Path() / "quorvane.conf") << text; };
  EXPECT_EQ(LoadInstallSettings(folder.Path()).SessionIdleMinutes, 0);
  write("session_idle_minutes=30\n");
  EXPECT_EQ(LoadInstallSettings(folder.Path()).SessionIdleMinutes, 30);
  for (const char* bad : {"-1", "x", "1.5", "525601", ""}) {
    write(std::string("session_idle_minutes=") + bad + "\n");
    EXPECT_THROW(LoadInstallSettings(folder.Path()), std::runtime_error) << bad;
  }
  // Written only when set.
  TInstallSettings settings;
  SaveInstallSettings(folder.Path(), settings);
  EXPECT_EQ(LoadInstallSettings(folder.Path()).SessionIdleMinutes, 0);
  std::ifstream in(folder.Path() / "quorvane.conf");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("session_idle_minutes"), std::string::npos);
  settings.SessionIdleMinutes = 15;
  SaveInstallSettings(folder.Path(), settings);
  EXPECT_EQ(LoadInstallSettings(folder.Path()).SessionIdleMinutes, 15);
}

}  // namespace
}  // namespace qv::test
