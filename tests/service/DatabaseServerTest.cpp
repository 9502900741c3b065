// The service with its database on a Firebird server (a private one, a child process of the
// test): the server going away and coming back while the service runs.
#include <gtest/gtest.h>

#include "tests/support/DatabaseFixture.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/SessionRequest.h"

using namespace qv;
using namespace qv::test;

namespace {

bool Succeeded(const THttpResult& r) {
  return r.Status == 200 && r.Body.find("<isSuccess>1</isSuccess>") != std::string::npos;
}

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
