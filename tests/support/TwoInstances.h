// TTwoInstances: a test fixture with two service instances on one database served by a private
// Firebird server, both started: the first on a prepared program folder, the second on a bare
// one. Such a test runs a database server of its own, so the server-mode run of the suite skips
// it.
#pragma once
#include <gtest/gtest.h>

#include "tests/support/DatabaseFixture.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/ServerFixture.h"

namespace qv::test {

class TTwoInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ServerModeTests()) GTEST_SKIP() << "runs its own database server";
    for (TServerFixture* service : {&first_, &second_}) {
      service->Server().SetDatabaseServer(database_.ConnectionString(folder_.DatabaseFile()), "SYSDBA",
                                          database_.Password());
      service->Server().SetAuditKeyFile(folder_.Home() / "audit.key");  // one key for both
      service->Start();
    }
  }

  TFirebirdServer database_;
  TProgramFolder folder_{true};
  TServerFixture first_{folder_.Home()};
  TServerFixture second_;
};

}  // namespace qv::test
