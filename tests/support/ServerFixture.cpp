/*
 * Wraps a TQVServer for tests. A fixture either owns a temporary folder or uses one it is given.
 * Start installs a test certificate pair, points the server at that folder's logs, rules and key
 * files, and in server mode at the shared database server; it then binds loopback ports the system
 * picks and activates the server. Stop deactivates once, and the destructor calls it. Post,
 * Request and Manage use the first bound application or management port, and the log readers parse
 * the server's log file.
 */
#include "tests/support/ServerFixture.h"

#include "processor/xml/RequestDocument.h"

#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "service/Certificate.h"
#include "tests/support/FirebirdServer.h"

namespace qv::test {

namespace {

// Made once per process and kind and kept in memory, so nothing is left behind however the
// process ends; copied into the folder where it has none.
void InstallPair(const std::filesystem::path& folder, const std::string& certName, const std::string& keyName,
                 TKeyKind kind) {
  // The lock also covers generation, so each key kind is generated at most once per process even
  // with concurrent callers.
  static std::mutex lock;
  static std::map<TKeyKind, std::pair<std::string, std::string>> made;
  std::pair<std::string, std::string> pair;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (!made.count(kind)) {
      TTempFolder scratch("qvcert");
      // The scratch folder exists only to receive the files; their contents are kept in memory and
      // the folder is discarded.
      GenerateSelfSignedCertificate(scratch / "pair.cer", scratch / "pair.key", kind);
      made[kind] = {ReadFile(scratch / "pair.cer"), ReadFile(scratch / "pair.key")};
    }
    pair = made[kind];
  }
  namespace fs = std::filesystem;
  // Existing files are left alone, so a test can supply a pair of its own.
  if (!fs::exists(folder / certName)) WriteFile(folder / certName, pair.first);
  if (!fs::exists(folder / keyName)) {
    WriteFile(folder / keyName, pair.second);
    // The key file is limited to owner read and write.
    fs::permissions(folder / keyName, fs::perms::owner_read | fs::perms::owner_write);
  }
}

}  // namespace

void InstallTestCertificate(const std::filesystem::path& folder) {
  InstallPair(folder, "default.cer", "default.key", TKeyKind::Rsa2048);
}

void InstallTestEcCertificate(const std::filesystem::path& folder) {
  InstallPair(folder, "default-ec.cer", "default-ec.key", TKeyKind::EcdsaP256);
}

// This form owns a temporary folder for the fixture's lifetime.
TServerFixture::TServerFixture() : temp_(std::make_unique<TTempFolder>("qvserver")), folder_(temp_->Path()) {
  std::filesystem::create_directories(folder_ / "logs");
  server_ = std::make_unique<TQVServer>(folder_);
}

// This form uses a folder owned elsewhere, such as a TProgramFolder's home.
TServerFixture::TServerFixture(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_ / "logs");
  server_ = std::make_unique<TQVServer>(folder_);
}

TServerFixture::~TServerFixture() { Stop(); }

void TServerFixture::Start(bool addBindings) {
  if (started_) return;
  // Set before the steps run, so a second Start does nothing even when this one threw.
  started_ = true;
  InstallTestCertificate(folder_);
  TQVServer& s = *server_;
  s.SetLogDir((folder_ / "logs").string());
  s.SetRulesFile((folder_ / "rules.txt").string());
  s.SetCertFile((folder_ / "default.cer").string());
  s.SetKeyFile((folder_ / "default.key").string());
  s.SetManagementPassword(ManagementPassword);
  if (TFirebirdServer* database = SharedDatabaseServer()) {
    // The database path matches TProgramFolder::DatabaseFile inside the same home.
    s.SetDatabaseServer(database->ConnectionString(folder_ / "database" / "QUORVANE"), "SYSDBA", database->Password());
  }
  if (addBindings) {
    // Port 0 lets the system choose; AppPort and ManagementPort read the chosen ports back.
    s.AddApplicationBinding("127.0.0.1", 0);
    s.AddManagementBinding("127.0.0.1", 0);
  }
  s.Activate();
  // With bindings requested, a missing application port after Activate means the start failed; the
  // log is put into the message.
  if (addBindings && AppPort() == 0) throw std::runtime_error("the server did not start:\n" + Log());
}

void TServerFixture::Stop() {
  // Stop before Start, or a second Stop, does nothing.
  if (!started_ || stopped_) return;
  stopped_ = true;
  server_->Deactivate();
}

int TServerFixture::AppPort() const {
  auto ports = server_->ApplicationPorts();
  // Returns 0 when no application port is bound.
  return ports.empty() ? 0 : ports.front();
}

int TServerFixture::ManagementPort() const {
  auto ports = server_->ManagementPorts();
  return ports.empty() ? 0 : ports.front();
}

THttpResult TServerFixture::Post(const std::string& path, const std::string& body, const std::string& sourceAddress,
                                 const std::string& contentType) {
  return HttpsPost(AppPort(), path, body, sourceAddress, contentType);
}

THttpResult TServerFixture::Request(const TRequest& request) { return HttpsRequest(AppPort(), request); }

std::vector<std::string> TServerFixture::Manage(const std::string& line) {
  return ManagementCommand(ManagementPort(), line);
}

std::string TServerFixture::Log() const { return ReadFile(LogFile()); }

std::vector<std::string> TServerFixture::LogMessages() const {
  std::vector<std::string> messages;
  std::istringstream in(Log());
  std::string line;
  while (std::getline(in, line)) {
    // "<24-character time> - <message> "
    if (line.size() < 28 || line.compare(24, 3, " - ") != 0) continue;
    std::string message = line.substr(27);
    if (!message.empty() && message.back() == ' ') message.pop_back();
    messages.push_back(message);
  }
  return messages;
}

bool TServerFixture::WaitForLog(const std::string& text, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Rereads the whole log every 10 ms. Returns true once the text appears and false after the
  // limit passes.
  while (Log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string ServiceLogin(TServerFixture& server, const std::string& user, const std::string& password) {
  const THttpResult reply = server.Post("/Login", "<r><user>" + user + "</user><password>" + password + "</password></r>");
  xml::TRequestDocument doc(reply.Body);
  // The id is read from the reply's sessionid element; the HTTP status is not checked first.
  return xml::ReadRequired(doc.Root(), "sessionid");
}

}  // namespace qv::test
