/*
 * Runs a private Firebird server for tests in a temporary root folder. The constructor links the
 * installed engine's files into that root and writes a configuration bound to a free loopback
 * port. It then sets a random SYSDBA password in a copied security database with isql. Only after
 * that does it spawn the server and wait until the port accepts connections. Stop and Kill both
 * swap pid_ for -1, so a second call does nothing, and Start can bring the server up again on the
 * same port. In server mode one shared instance serves every test database, and TestDatabase
 * chooses between that instance and the plain file.
 */
#include "tests/support/FirebirdServer.h"

#include <glob.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/ProgramRun.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Ports.h"

namespace qv::test {
namespace fs = std::filesystem;
namespace {

const fs::path kPackageEtc = "/etc/firebird/3.0";
const fs::path kPackageSecurity = "/var/lib/firebird/3.0/system/security3.fdb";
const fs::path kServerProgram = "/usr/sbin/firebird";
const fs::path kIsql = "/usr/bin/isql-fb";

// The engine folder of the server package (lib/<architecture>/firebird/3.0).
fs::path EngineFolder() {
  glob_t found{};
  std::string folder;
  // The first match is used. For example, /usr/lib/x86_64-linux-gnu/firebird/3.0/plugins gives the
  // folder /usr/lib/x86_64-linux-gnu/firebird/3.0.
  if (::glob("/usr/lib/*/firebird/3.0/plugins", 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
    folder = fs::path(found.gl_pathv[0]).parent_path().string();
  }
  ::globfree(&found);
  // Either a missing engine folder or a missing server program counts as not installed.
  if (folder.empty() || !fs::exists(kServerProgram)) {
    throw std::runtime_error("the Firebird server is not installed (package firebird3.0-server)");
  }
  return folder;
}

std::string RandomPassword() {
  static const char kLetters[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device random;
  std::string password;
  // The modulo runs over the letters only, because sizeof also counts the terminating NUL.
  for (int i = 0; i < 16; ++i) password += kLetters[random() % (sizeof kLetters - 1)];
  return password;
}

}  // namespace

// Members are initialized in declaration order: root folder, then port, then password.
// PrepareRoot, SetPassword and Start must run in that order, since each needs what the one before
// made.
TFirebirdServer::TFirebirdServer() : root_("qvfirebird"), port_(FreePort()), password_(RandomPassword()) {
  PrepareRoot();
  SetPassword();
  Start();
}

TFirebirdServer::~TFirebirdServer() { Stop(); }

// The engine's files linked in; the configuration and the security database our own.
void TFirebirdServer::PrepareRoot() {
  const fs::path engine = EngineFolder();
  const fs::path& root = root_.Path();
  for (const char* name : {"UDF", "intl", "lib", "plugins", "firebird.msg"}) {
    fs::create_symlink(engine / name, root / name);
  }
  for (const char* name : {"plugins.conf", "fbtrace.conf"}) fs::copy_file(kPackageEtc / name, root / name);
  fs::copy_file(kPackageSecurity, root / "security3.fdb");
  // SecurityDatabase points at this root's copy, so the password set below affects only this
  // server. RemoteBindAddress keeps it on loopback.
  WriteFile(root / "firebird.conf", "RemoteServicePort = " + std::to_string(port_) +
                                        "\nRemoteBindAddress = 127.0.0.1\nSecurityDatabase = " +
                                        (root / "security3.fdb").string() + "\nServerMode = Super\n");
  // Gives the security database the alias security.db and turns off remote access to it.
  WriteFile(root / "databases.conf",
            "security.db = " + (root / "security3.fdb").string() + "\n{\n    RemoteAccess = false\n}\n");
}

// SYSDBA's password goes into the security database before the server runs (one process per file).
void TFirebirdServer::SetPassword() {
  const fs::path script = root_ / "password.sql";
  WriteFile(script, "create or alter user SYSDBA password '" + password_ + "';\ncommit;\n");
  const os::TProgramResult r =
      os::RunProgram({"/usr/bin/env", "FIREBIRD=" + root_.Path().string(), kIsql.string(), "-q", "-user", "SYSDBA",
                      "-i", script.string(), (root_ / "security3.fdb").string()});
  // Removed whether or not isql succeeded, since the script holds the password in plain text.
  fs::remove(script);
  if (!r.Succeeded()) throw std::runtime_error("cannot set the private server's SYSDBA password:\n" + r.Output);
}

void TFirebirdServer::Start() {
  if (Running()) return;
  // Inherited FIREBIRD, ISC_USER and ISC_PASSWORD are dropped so the server sees only this root
  // and no credentials from the test's environment.
  const auto env = ChildEnvironment({"FIREBIRD", "ISC_USER", "ISC_PASSWORD"}, {"FIREBIRD=" + root_.Path().string()});
  pid_ = SpawnChild({kServerProgram.string()}, env, root_ / "output.log");
  // Polls every 20 ms for up to 60 s. If the port never accepts, the child is killed and its log
  // goes into the exception.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Listening(port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Kill();
  throw std::runtime_error("the private Firebird server did not start:\n" + ReadFile(root_ / "output.log"));
}

// The server ends its attachments on SIGTERM; one that still waits after a while is killed.
void TFirebirdServer::Stop() {
  // Allows up to 10 s between SIGTERM and SIGKILL.
  if (Running()) StopChild(std::exchange(pid_, -1), 10000);
}

void TFirebirdServer::Kill() {
  if (Running()) KillChild(std::exchange(pid_, -1));
}

std::string TFirebirdServer::ConnectionString(const fs::path& file) const {
  return "127.0.0.1/" + std::to_string(port_) + ":" + fs::absolute(file).string();
}

db::TDatabaseAddress TFirebirdServer::Address(const fs::path& file) const {
  db::TDatabaseAddress address = db::TDatabaseAddress::OfFile(file);
  address.Server = ConnectionString(file);
  address.User = "SYSDBA";
  address.Password = password_;
  return address;
}

bool ServerModeTests() {
  const char* value = std::getenv("QV_TEST_DATABASE_SERVER");
  // A variable that is set but empty counts as off.
  return value && *value;
}

// Killed at the program's end: its databases are scratch files thrown away with the test folders,
// and the attachments still open at exit would only hold a gentle stop up.
TFirebirdServer* SharedDatabaseServer() {
  if (!ServerModeTests()) return nullptr;
  // The lambda runs once. atexit is registered after the instance is constructed, so Kill runs
  // before the instance's destructor, and the destructor's Stop then finds nothing running. If
  // construction throws, nothing is registered and the next call tries again.
  static TFirebirdServer* server = [] {
    static TFirebirdServer instance;
    std::atexit([] { instance.Kill(); });
    return &instance;
  }();
  return server;
}

db::TDatabaseAddress TestDatabase(const fs::path& file) {
  if (TFirebirdServer* server = SharedDatabaseServer()) return server->Address(file);
  // In embedded mode the address is only the file.
  return db::TDatabaseAddress::OfFile(file);
}

}  // namespace qv::test
