// Backups and restores of a database on a Firebird server (a private one, a child process of the
// test), through the server's service manager, with a second service instance on the same
// database serving throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "processor/backup/BackupFiles.h"
#include "processor/db/Attachment.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"

#include "tests/support/DatabaseFixture.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/SessionRequest.h"
#include "tests/support/TwoInstances.h"

using namespace qv;
using namespace qv::test;
namespace fs = std::filesystem;

namespace {

class ServerBackup : public TTwoInstances {
 protected:
  void SetUp() override {
    TTwoInstances::SetUp();
    if (IsSkipped()) return;
    session_ = ServiceLogin(first_, kAdminUser, kAdminPassword);
  }

  // Backups and restores through the service manager take a while on a loaded machine: the
  // reply is waited for longer than other requests'.
  THttpResult Call(TServerFixture& service, const std::string& path, const std::string& content) {
    TRequest request;
    request.Target = path;
    request.Body = InSession(session_, content);
    request.TimeoutMs = 300000;
    return service.Request(request);
  }

  std::string Value(const std::string& sql) {
    db::TAttachment att = db::TAttachment::Open(database_.Address(folder_.DatabaseFile()));
    db::TTransaction tr(att, true);
    return db::QueryValue(tr, sql).value_or("<null>");
  }

  std::string Clerks() { return Value("select count(*) from users where username = 'clerk2'"); }

  fs::path BackupsFolder() const { return folder_.Home() / "database" / "backups"; }

  std::vector<std::string> Listed() {
    std::vector<std::string> names;
    for (const backup::TBackupEntry& e : backup::ListBackups(BackupsFolder())) names.push_back(e.Name);
    return names;
  }

  std::string session_;
};

constexpr const char* kNewClerk =
    "<username>clerk2</username><password>Clerk-Secret9</password><description>Second clerk</description>"
    "<fullname>Clara</fullname><isenabled>1</isenabled>";

}  // namespace

TEST_F(ServerBackup, ABackupIsListedAndItsRestoreBringsTheOlderStateBackWhileTheOtherInstanceServes) {
  backup::SetBackupClock([] { return std::time_t{1299312423}; });  // a fixed second for the name
  const THttpResult taken = Call(first_, "/RequestBackup", "");
  backup::SetBackupClock({});
  ASSERT_TRUE(Succeeded(taken)) << taken.Body;
  const std::vector<std::string> names = Listed();
  ASSERT_EQ(names.size(), 1u);
  const std::string name = names[0];
  EXPECT_EQ(backup::KindOfBackup(BackupsFolder() / name), backup::TBackupKind::Stream);

  Call(first_, "/CreateUser", kNewClerk);
  ASSERT_EQ(Clerks(), "1");

  // The second instance keeps serving while the first restores; its requests during the swap may
  // fail, but never all of them after it.
  std::atomic<bool> stop{false};
  std::atomic<int> served{0}, failed{0};
  std::thread reader([&] {
    while (!stop) (Succeeded(Call(second_, "/GetChartOfAccounts", "")) ? served : failed)++;
  });
  const THttpResult restored = Call(first_, "/RequestRestore", "<restore>" + name + "</restore>");
  stop = true;
  reader.join();
  ASSERT_EQ(restored.Body, "<RequestRestoreReply><isSuccess>1</isSuccess></RequestRestoreReply>");
  EXPECT_GT(served.load(), 0);

  EXPECT_EQ(Clerks(), "0");
  // The restore's entry is the restored chain's newest, and the chain holds together.
  EXPECT_EQ(Value("select first 1 entity || ' ' || entitykey from auditlog order by seq desc"), "restore " + name);
  // Only the backup is listed: no trial database, no safety copy, no half-written file.
  EXPECT_EQ(Listed(), names);

  // Both instances serve the restored books without a restart, on the sessions of before.
  for (TServerFixture* service : {&second_, &first_}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    THttpResult r;
    do {
      r = Call(*service, "/GetChartOfAccounts", "");
    } while (!Succeeded(r) && std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(Succeeded(r)) << r.Body;
  }
  Call(second_, "/CreateUser", kNewClerk);
  EXPECT_EQ(Clerks(), "1");
}

TEST_F(ServerBackup, ADamagedOrForeignBackupFailsClearlyAndChangesNothing) {
  ASSERT_TRUE(Succeeded(Call(first_, "/RequestBackup", "")));
  const std::string name = Listed().at(0);
  Call(first_, "/CreateUser", kNewClerk);
  ASSERT_EQ(Clerks(), "1");

  const auto whole = fs::file_size(BackupsFolder() / name);
  fs::copy_file(BackupsFolder() / name, BackupsFolder() / "cut");
  fs::resize_file(BackupsFolder() / "cut", whole / 2);
  std::ofstream(BackupsFolder() / "copy") << std::string(8192, '\1');  // a database copy's first byte
  struct TCase {
    const char* Name;
    const char* Error;
  };
  for (const TCase& c : {TCase{"cut", "<error>"}, TCase{"copy", "only a backup taken from the database server"},
                         TCase{"../QUORVANE", "Backup not found"}}) {
    SCOPED_TRACE(c.Name);
    const THttpResult r = Call(first_, "/RequestRestore", std::string("<restore>") + c.Name + "</restore>");
    EXPECT_NE(r.Body.find("<isSuccess>0</isSuccess>"), std::string::npos) << r.Body;
    EXPECT_NE(r.Body.find(c.Error), std::string::npos) << r.Body;
    EXPECT_EQ(Clerks(), "1");
    EXPECT_EQ(Value("select count(*) from auditlog where entity = 'restore'"), "0");
    EXPECT_TRUE(Succeeded(Call(second_, "/GetChartOfAccounts", "")));
  }
  // No trial database left beside the live one.
  for (const auto& entry : fs::directory_iterator(folder_.DatabaseFile().parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".restore"), std::string::npos) << entry.path();
  }
}
