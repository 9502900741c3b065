// Fixtures for tests that need the accounting database:
// TProgramFolder — a temporary program folder holding database/QUORVANE made by setup (copied
//   from a template made once per test program, so each test starts from a fresh file);
// TProcessorClient — runs requests through TQVProcessor on a real attachment pool (with the audit
//   sealer, as the service has it) and keeps the sessions "/Login" registers;
// QueryRows — reads rows straight from a database file, to check what requests stored.
#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "processor/SessionRegistry.h"
#include "processor/audit/Sealer.h"
#include "processor/db/AttachmentPool.h"
#include "processor/db/Statement.h"
#include "tests/support/TempFolder.h"

namespace qv::test {

inline constexpr const char* kAdminUser = "admin";
inline constexpr const char* kAdminPassword = "admin-Secret1";

class TProgramFolder {
 public:
  explicit TProgramFolder(bool demo = false);
  const std::filesystem::path& Home() const { return folder_.Path(); }
  std::filesystem::path DatabaseFile() const { return Home() / "database" / "QUORVANE"; }

 private:
  TTempFolder folder_;
};

class TProcessorClient : public ISessionRegistry {
 public:
  explicit TProcessorClient(const std::filesystem::path& databaseFile, std::size_t keepOpen = 2);
  // One request through a fresh processor, as the request intake does it.
  std::string Call(const std::string& path, const std::string& xml, const std::string& sessionUserId = "",
                   const std::string& peer = "127.0.0.1");
  // Logs in and returns the user id of the session (throws when the login is refused).
  std::string LoginUserId(const std::string& user = kAdminUser, const std::string& password = kAdminPassword);

  void AddSession(std::shared_ptr<TUser> record) override;
  void EndUserSessions(const std::string& userId) override;
  std::vector<std::shared_ptr<TUser>> Sessions();
  db::TAttachmentPool& Pool() { return pool_; }
  bool AuditTrail = true;  // off only where a benchmark measures what the trail costs

 private:
  db::TAttachmentPool pool_;
  audit::TSealer sealer_{pool_, {}};
  std::mutex lock_;
  std::vector<std::shared_ptr<TUser>> sessions_;
};

using TRows = std::vector<std::vector<std::string>>;
// Every row of a query as texts (NULL as "<null>"), in one transaction of its own.
TRows QueryRows(const std::filesystem::path& databaseFile, const std::string& sql,
                const std::vector<db::TParam>& params = {});
// Runs one statement in a transaction of its own and commits it.
void ExecuteSql(const std::filesystem::path& databaseFile, const std::string& sql,
                const std::vector<db::TParam>& params = {});

}  // namespace qv::test
