// TFirebirdServer: a private Firebird server for tests, run as a child process: its own root
// folder (the engine's files linked in, its own firebird.conf, databases.conf and copy of the
// security database with a SYSDBA password of its own), a free loopback port, stopped with
// SIGTERM. It serves database files anywhere on this machine by their absolute paths.
//
//   TFirebirdServer server;                                 // started
//   db::TAttachment att = db::TAttachment::Open(server.Address(file));
//   server.Kill(); server.Start();                          // down and up again, same port
//
// With QV_TEST_DATABASE_SERVER set in the environment the service tests run in server mode:
// SharedDatabaseServer() starts one server for the test program, TServerFixture and
// TServiceProcess give the service its address, and the helpers that read a database file
// (QueryRows, TProcessorClient) reach it through the server too (TestDatabase).
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "processor/db/DatabaseAddress.h"
#include "tests/support/TempFolder.h"

namespace qv::test {

class TFirebirdServer {
 public:
  TFirebirdServer();  // prepares the root folder and starts the server
  ~TFirebirdServer();
  TFirebirdServer(const TFirebirdServer&) = delete;
  TFirebirdServer& operator=(const TFirebirdServer&) = delete;

  // Starts the server (again) on its port; returns once it accepts connections. Throws
  // std::runtime_error with its output when it does not.
  void Start();
  void Stop();  // SIGTERM, waits for the end
  void Kill();  // SIGKILL, reaped
  bool Running() const { return pid_ > 0; }

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }  // the server process; -1 when not running
  const std::string& Password() const { return password_; }  // SYSDBA's
  // "127.0.0.1/<port>:<absolute path>".
  std::string ConnectionString(const std::filesystem::path& file) const;
  // The database file as reached through this server, as SYSDBA.
  db::TDatabaseAddress Address(const std::filesystem::path& file) const;

 private:
  void PrepareRoot();
  void SetPassword();

  TTempFolder root_;
  int port_ = 0;
  std::string password_;
  pid_t pid_ = -1;
};

// Whether the tests run in server mode (QV_TEST_DATABASE_SERVER set and not empty).
bool ServerModeTests();
// The one server of this test program in server mode, started on first use and stopped when the
// program ends; null when the tests run embedded.
TFirebirdServer* SharedDatabaseServer();
// Why a test that puts sessions by hand into a service without a database runs embedded only: in
// server mode the sessions are kept in the database.
inline constexpr const char* kSessionsNeedADatabase = "in server mode sessions are kept in the database, and this service has none";
// How the tests reach a database file: through the shared server in server mode, else the file.
db::TDatabaseAddress TestDatabase(const std::filesystem::path& file);

}  // namespace qv::test
