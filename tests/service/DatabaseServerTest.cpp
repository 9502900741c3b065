// The service with its database on a Firebird server (a private one, a child process of the
// test): the server going away and coming back while the service runs; two service instances on
// one database sharing their sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "processor/db/Attachment.h"
#include "processor/db/AttachmentPool.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "service/SharedSessions.h"

#include "tests/support/DatabaseFixture.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/SessionRequest.h"
#include "tests/support/TwoInstances.h"

using namespace qv;
using namespace qv::test;

namespace {

class DatabaseServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // This test runs a server of its own; the server-mode run of the suite adds nothing here.
    if (ServerModeTests()) GTEST_SKIP() << "runs its own database server";
    service_.Server().SetDatabaseServer(database_.ConnectionString(folder_.DatabaseFile()), "SYSDBA",
                                        database_.Password());
    service_.Start();
  }

  TFirebirdServer database_;
  TProgramFolder folder_{true};
  TServerFixture service_{folder_.Home()};
};

}  // namespace

TEST_F(DatabaseServer, ClearErrorsWhileTheServerIsDownAndRecoveryAfterwards) {
  const std::string session = ServiceLogin(service_, kAdminUser, kAdminPassword);
  ASSERT_TRUE(Succeeded(service_.Post("/GetChartOfAccounts", InSession(session, ""))));

  database_.Kill();
  const std::string login = "<r><user>" + std::string(kAdminUser) + "</user><password>" + kAdminPassword +
                            "</password></r>";
  // The chart answers its failure with an empty reply; the login with the engine's message.
  EXPECT_FALSE(Succeeded(service_.Post("/GetChartOfAccounts", InSession(session, ""))));
  const THttpResult refused = service_.Post("/Login", login);
  EXPECT_FALSE(Succeeded(refused));
  EXPECT_NE(refused.Body.find("Unable to complete network request"), std::string::npos) << refused.Body;

  // Back on the same port: the session still stands and the pool attaches anew, with no request
  // lost to an attachment of the server's earlier run.
  database_.Start();
  EXPECT_TRUE(Succeeded(service_.Post("/GetChartOfAccounts", InSession(session, ""))));
  EXPECT_TRUE(Succeeded(service_.Post("/Login", login)));
  EXPECT_EQ(service_.Log().find(database_.Password()), std::string::npos) << "the password reached main.log";
}

TEST_F(DatabaseServer, RequestsOfTheServicesEarlierAttachmentsRecoverAfterARestart) {
  const std::string session = ServiceLogin(service_, kAdminUser, kAdminPassword);
  // Several attachments idle in the pool, all cut by the restart.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Succeeded(service_.Post("/GetChartOfAccounts", InSession(session, ""))));
  database_.Stop();
  database_.Start();
  for (int i = 0; i < 4; ++i) {
    const THttpResult r = service_.Post("/GetChartOfAccounts", InSession(session, ""));
    EXPECT_TRUE(Succeeded(r)) << r.Body;
  }
}

namespace {

bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Two service instances, each with a program folder of its own, on the one database of the first.
class TwoInstances : public TTwoInstances {
 protected:
  bool Admitted(TServerFixture& service, const std::string& session, const std::string& from = "") {
    return Succeeded(service.Post("/GetChartOfAccounts", InSession(session, ""), from));
  }

  std::vector<std::string> StoredSessionColumn(const std::string& column) {
    db::TAttachment att = db::TAttachment::Open(database_.Address(folder_.DatabaseFile()));
    db::TTransaction tr(att, true);
    db::TStatement list(tr, "select " + column + " from qvsessions order by createdat");
    list.Open();
    std::vector<std::string> values;
    while (list.Fetch()) values.push_back(list.Text(0));
    return values;
  }

};

}  // namespace

TEST_F(TwoInstances, ASessionMadeOnOneIsAdmittedByTheOtherFromItsOwnAddressOnly) {
  const std::string session = ServiceLogin(first_, kAdminUser, kAdminPassword);
  EXPECT_TRUE(Admitted(second_, session));
  EXPECT_TRUE(Admitted(first_, session));
  EXPECT_FALSE(Admitted(second_, session, "127.0.0.9"));
  EXPECT_FALSE(Admitted(second_, session + "x"));
  EXPECT_FALSE(Admitted(second_, ""));
  // The database holds the id's hash, never the id itself.
  EXPECT_EQ(StoredSessionColumn("sessionhash"), std::vector<std::string>{TSharedSessions::Hash(session)});
  EXPECT_EQ(StoredSessionColumn("peeraddress"), std::vector<std::string>{"127.0.0.1"});

  // A session made on the second instance works on the first as well.
  const std::string other = ServiceLogin(second_, kAdminUser, kAdminPassword);
  EXPECT_TRUE(Admitted(first_, other));
  EXPECT_EQ(StoredSessionColumn("sessionhash").size(), 2u);
}

TEST_F(TwoInstances, AUsersReloadOnOneEndsTheSessionsOnBoth) {
  const std::string session = ServiceLogin(first_, kAdminUser, kAdminPassword);
  ASSERT_TRUE(Admitted(first_, session));
  ASSERT_TRUE(Admitted(second_, session));
  EXPECT_EQ(second_.Manage(std::string("USERSRELOAD ") + TServerFixture::kPassword), std::vector<std::string>{"200 Done"});
  EXPECT_FALSE(Admitted(second_, session));
  // The first instance refuses it once its short-lived cached copy runs out.
  EXPECT_TRUE(Eventually([&] { return !Admitted(first_, session); }));
  EXPECT_TRUE(StoredSessionColumn("sessionhash").empty());
  // A new login works everywhere again.
  const std::string next = ServiceLogin(first_, kAdminUser, kAdminPassword);
  EXPECT_TRUE(Admitted(second_, next));
}

TEST_F(TwoInstances, SessionsOutliveARestartOfTheDatabaseServer) {
  const std::string session = ServiceLogin(first_, kAdminUser, kAdminPassword);
  ASSERT_TRUE(Admitted(second_, session));
  database_.Stop();
  database_.Start();
  EXPECT_TRUE(Eventually([&] { return Admitted(second_, session) && Admitted(first_, session); }));
}

// A restore of a backup made before the sessions table existed takes it away under running
// instances: each makes it again on its next login or lookup.
TEST_F(TwoInstances, TheSessionsTableIsMadeAgainWhenItIsGone) {
  const auto dropTable = [&] {
    db::TAttachment att = db::TAttachment::Open(database_.Address(folder_.DatabaseFile()));
    att.ExecuteImmediate("drop table qvsessions");
  };
  const std::string first = ServiceLogin(first_, kAdminUser, kAdminPassword);
  ASSERT_TRUE(Admitted(second_, first));
  // What an unknown session gets: a plain refusal, not an error.
  const THttpResult refusal = second_.Post("/GetChartOfAccounts", InSession(std::string(120, 'A'), ""));

  dropTable();
  const std::string second = ServiceLogin(second_, kAdminUser, kAdminPassword);  // a store
  EXPECT_TRUE(Admitted(first_, second));

  dropTable();
  // The first instance's lookup finds the table gone, makes it, and finds no such session.
  EXPECT_TRUE(Eventually([&] {
    const THttpResult r = first_.Post("/GetChartOfAccounts", InSession(second, ""));
    return r.Status == refusal.Status && r.Body == refusal.Body;
  }));
  const std::string third = ServiceLogin(first_, kAdminUser, kAdminPassword);
  EXPECT_TRUE(Admitted(second_, third));
  EXPECT_TRUE(Admitted(first_, third));
}

// Instances looking up the same session at the same moment each note its use; the one whose note
// loses to the other's still admits the request.
TEST_F(TwoInstances, LookupsOfOneSessionAtTheSameMomentAllSucceed) {
  const std::string session = ServiceLogin(first_, kAdminUser, kAdminPassword);
  std::vector<std::unique_ptr<TSharedSessions>> instances;
  std::vector<std::shared_ptr<db::TAttachmentPool>> pools;
  for (int i = 0; i < 2; ++i) {
    pools.push_back(std::make_shared<db::TAttachmentPool>(database_.Address(folder_.DatabaseFile()), 4));
    instances.push_back(std::make_unique<TSharedSessions>([pool = pools.back()] { return pool; },
                                                          std::chrono::milliseconds(0)));
  }
  std::atomic<int> found{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        try {
          (instances[t % 2]->Find(session) ? found : failed)++;
        } catch (const std::exception&) {
          failed++;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(found.load(), 240);
}

// Rights changed through one instance hold on the other too, within the short time it keeps what
// it read (it hears nothing of the change).
TEST_F(TwoInstances, RightsChangedThroughOneHoldOnTheOther) {
  const std::string admin = ServiceLogin(first_, kAdminUser, kAdminPassword);
  const auto call = [&](TServerFixture& service, const std::string& session, const std::string& path,
                        const std::string& content) { return service.Post(path, InSession(session, content)).Body; };
  ASSERT_EQ(call(first_, admin, "/CreateUser",
                 "<username>clerk</username><password>clerk-Secret1</password><description>d</description>"
                 "<fullname>Clerk</fullname><isenabled>1</isenabled>"),
            "<CreateUserReply><isSuccess>1</isSuccess></CreateUserReply>");
  db::TAttachment att = db::TAttachment::Open(database_.Address(folder_.DatabaseFile()));
  std::string clerkId;
  {
    db::TTransaction tr(att, true);
    clerkId = db::QueryValue(tr, "select userid from users where username = 'clerk'").value();
  }
  ASSERT_EQ(call(first_, admin, "/UpdateUserRoles",
                 "<userid>" + clerkId + "</userid><Roles><Role><roleid>3</roleid></Role></Roles>"),
            "<UpdateUserRolesReply><isSuccess>1</isSuccess></UpdateUserRolesReply>");
  const std::string clerk = ServiceLogin(first_, "clerk", "clerk-Secret1");
  const std::string users = call(second_, clerk, "/GetUsers", "");
  ASSERT_NE(users, "");  // not enforced yet: the second instance has read the rights so

  ASSERT_EQ(call(first_, admin, "/UpdateRoleRights",
                 "<enforced>1</enforced><Roles><Role><id>3</id><Operations><operation>/GetChartOfAccounts"
                 "</operation></Operations></Role></Roles>"),
            "<UpdateRoleRightsReply><isSuccess>1</isSuccess></UpdateRoleRightsReply>");
  const std::string refused = call(first_, clerk, "/GetUsers", "");
  ASSERT_NE(refused, users);
  EXPECT_TRUE(Eventually([&] { return call(second_, clerk, "/GetUsers", "") == refused; }));
  EXPECT_TRUE(Succeeded(second_.Post("/GetChartOfAccounts", InSession(clerk, ""))));
}
