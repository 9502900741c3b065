// The real service program as a child process, for tests that must see the whole program: a
// program folder prepared by QuorvaneSetup, a gc.xml with free loopback ports, "QuorvaneService
// RUN" started with QUORVANE_HOME pointing at the folder (and the service control records and
// event log kept in a scratch folder of the test), stopped with SIGTERM or killed with SIGKILL.
// The child is always killed and reaped when the object ends.
//
//   PrepareProgramFolder(folder, "admin", "secret", true);   // QuorvaneSetup --demo
//   TServiceProcess service(folder);
//   service.Start();                                          // returns once the port answers
//   auto r = service.Post("/Login", "<r><user>admin</user><password>secret</password></r>");
//   service.Kill();                                           // SIGKILL, reaped
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TempFolder.h"
#include "tests/support/TlsClient.h"

namespace qv::test {

std::filesystem::path ServiceProgramFile();  // the built QuorvaneService
std::filesystem::path SetupProgramFile();    // the built QuorvaneSetup

// Runs QuorvaneSetup --home folder --admin-user user --admin-password password [--demo];
// throws std::runtime_error with its output when it fails.
void PrepareProgramFolder(const std::filesystem::path& folder, const std::string& user, const std::string& password,
                          bool demo);

class TServiceProcess {
 public:
  static constexpr const char* kManagementPassword = "Proc-Mgmt-12";

  explicit TServiceProcess(std::filesystem::path folder);
  ~TServiceProcess();
  TServiceProcess(const TServiceProcess&) = delete;
  TServiceProcess& operator=(const TServiceProcess&) = delete;

  // Writes gc.xml (free ports on 127.0.0.1, the management password above), starts the program
  // and waits until the application port answers a request. When a port was taken in the
  // meantime it tries again with new ports. Throws std::runtime_error (with the program's output
  // and main.log) when the service does not come up within limit.
  void Start(std::chrono::seconds limit = std::chrono::seconds(60));
  // SIGKILL and reap; nothing of the stop sequence runs.
  void Kill();
  // SIGTERM and wait for the stop sequence to end (SIGKILL after limit); returns the exit status
  // (128 + signal when a signal ended it), -1 when no child was running.
  int Stop(std::chrono::seconds limit = std::chrono::seconds(30));
  bool Running();

  pid_t Pid() const { return pid_; }
  int AppPort() const { return appPort_; }
  int ManagementPort() const { return managementPort_; }
  const std::filesystem::path& Folder() const { return folder_; }
  std::filesystem::path DatabaseFile() const { return folder_ / "database" / "QUORVANE"; }
  std::string Output() const;  // what every run wrote to standard output and error
  std::string Log() const;     // the service's main.log
  std::string Events() const;  // the event log of every run

  THttpResult Post(const std::string& path, const std::string& body) const;
  // One management command with the password appended; the reply lines.
  std::vector<std::string> Manage(const std::string& command) const;

 private:
  void WriteConfiguration();
  void Spawn();
  bool WaitReady(std::chrono::steady_clock::time_point deadline);

  std::filesystem::path folder_;
  TTempFolder scratch_;
  pid_t pid_ = -1;
  int appPort_ = 0;
  int managementPort_ = 0;
};

}  // namespace qv::test
