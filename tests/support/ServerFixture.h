// TServerFixture: a real TQVServer in this process, serving a temporary (or a prepared) program
// folder on free loopback ports, for tests that talk to the service over real TLS and the real
// management port.
//
//   TServerFixture fx;                       // new temporary program folder
//   fx.Start();                              // certificate, settings, bindings, Activate
//   auto r = fx.Post("/Login", "<r><user>admin</user><password>x</password></r>");
//   EXPECT_EQ(r.Status, 200);
//
// A prepared folder (say with database/QUORVANE made by qv::CreateDatabase) is used as it is and
// left in place: TServerFixture fx(folder). Settings beyond the defaults can be given through
// Server() before Start(). The server is deactivated by Stop() or at destruction.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/QVServer.h"
#include "tests/support/SessionRequest.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TlsClient.h"

namespace qv::test {

class TServerFixture {
 public:
  static constexpr const char* kPassword = "Mgmt-Pass-12";  // the management password

  TServerFixture();                                         // a new temporary program folder
  explicit TServerFixture(std::filesystem::path folder);    // a prepared program folder, kept
  ~TServerFixture();
  TServerFixture(const TServerFixture&) = delete;
  TServerFixture& operator=(const TServerFixture&) = delete;

  // The management password Start() gives the server; change it before Start().
  std::string ManagementPassword = kPassword;

  const std::filesystem::path& Folder() const { return folder_; }
  std::filesystem::path LogFile() const { return folder_ / "logs" / "main.log"; }
  TQVServer& Server() { return *server_; }

  // Puts a certificate into the folder when it has none (default.cer / default.key), sets the
  // log folder, rules file, certificate, key and management password, binds both listeners to
  // 127.0.0.1 on free ports (unless addBindings is false: then the test has added its own) and
  // activates the server.
  void Start(bool addBindings = true);
  // Deactivates the server (once).
  void Stop();

  int AppPort() const;         // first application port; 0 when not listening
  int ManagementPort() const;  // first management port; 0 when not listening

  // One request over a new TLS connection, optionally from a 127.0.0.x source address.
  THttpResult Post(const std::string& path, const std::string& body, const std::string& sourceAddress = "",
                   const std::string& contentType = kFormContentType);
  THttpResult Request(const TRequest& request);
  // One management command on a new connection, the password not added; returns the reply lines.
  std::vector<std::string> Manage(const std::string& line);

  std::string Log() const;  // main.log as it is now
  std::vector<std::string> LogMessages() const;  // each line's message (time, " - " and the trailing space cut)
  // Waits until main.log holds text (decisions of connection threads are logged a little later).
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  std::unique_ptr<TTempFolder> temp_;
  std::filesystem::path folder_;
  std::unique_ptr<TQVServer> server_;
  bool started_ = false;
  bool stopped_ = false;
};

// Logs in over TLS and returns the session id (fails the test's parse when the login is refused).
std::string ServiceLogin(TServerFixture& server, const std::string& user, const std::string& password);

// A certificate and key for a test program folder (made once per process and copied).
void InstallTestCertificate(const std::filesystem::path& folder);
// An ECDSA certificate and key for it, default-ec.cer / default-ec.key, made the same way.
void InstallTestEcCertificate(const std::filesystem::path& folder);

}  // namespace qv::test
