/*
 * Runs the real service program as a child process. PrepareProgramFolder drives the setup program.
 * TServiceProcess then writes gc.xml with fresh loopback ports, optionally points the install
 * settings at the shared Firebird server, spawns the service with RUN and polls until it answers.
 * Start repeats the write, spawn and wait steps up to three times against one deadline, killing
 * the child between tries. pid_ is the only record of a live child, and each path that ends the
 * child sets it to -1, so Kill, Stop and the destructor act once.
 */
#include "tests/support/ServiceProcess.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/InstallSettings.h"
#include "platform/ProgramRun.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FirebirdServer.h"

namespace qv::test {
namespace fs = std::filesystem;

namespace {

// WaitReady compares the whole reply body to this text, so any change in the service's refusal
// makes Start fail.
constexpr const char* kNotAuthorized = "<ErrorReply><isSuccess>0</isSuccess><error>Not Authorized</error></ErrorReply>";

}  // namespace

fs::path ServiceProgramFile() { return fs::path(QV_BINARY_DIR) / "service" / "QuorvaneService"; }
fs::path SetupProgramFile() { return fs::path(QV_BINARY_DIR) / "service" / "QuorvaneSetup"; }

void PrepareProgramFolder(const fs::path& folder, const std::string& user, const std::string& password, bool demo) {
  std::vector<std::string> argv{SetupProgramFile().string(), "--home", folder.string(), "--admin-user", user,
                                "--admin-password", password};
  if (demo) argv.push_back("--demo");
  const os::TProgramResult r = os::RunProgram(argv);
  if (!r.Succeeded()) throw std::runtime_error("QuorvaneSetup failed:\n" + r.Output);
}

TServiceProcess::TServiceProcess(fs::path folder) : folder_(std::move(folder)), scratch_("qvservice") {}

TServiceProcess::~TServiceProcess() { Kill(); }

void TServiceProcess::WriteConfiguration() {
  appPort_ = FreePort();
  // The management port is redrawn until it differs from the application port, since both
  // listeners bind 127.0.0.1.
  do managementPort_ = FreePort();
  while (managementPort_ == appPort_);
  WriteFile(folder_ / "gc.xml",
            "<global>\r\n"
            "  <ACC><port>" + std::to_string(appPort_) + "</port><logdir>" + (folder_ / "logs").string() +
                "</logdir><IP>127.0.0.1</IP></ACC>\r\n"
            "  <Management><port>" + std::to_string(managementPort_) + "</port><password>" + kManagementPassword +
                "</password><IP>127.0.0.1</IP></Management>\r\n"
            "</global>\r\n");
  // Without a shared database server, the settings written by setup stay as they are.
  if (TFirebirdServer* database = SharedDatabaseServer()) {
    TInstallSettings settings = LoadInstallSettings(folder_);
    settings.Database = database->ConnectionString(DatabaseFile());
    settings.DatabaseUser = "SYSDBA";
    settings.DatabasePassword = database->Password();
    SaveInstallSettings(folder_, settings);
  }
}

void TServiceProcess::Spawn() {
  // The three variables point the child at this folder and put its service control records and
  // event log in scratch_, which is removed with the object.
  std::vector<std::string> env = ChildEnvironment({"QUORVANE_HOME", "QUORVANE_SCM_DIR", "QUORVANE_EVENTLOG"},
                                                  {"QUORVANE_HOME=" + folder_.string(),
                                                   "QUORVANE_SCM_DIR=" + (scratch_ / "scm").string(),
                                                   "QUORVANE_EVENTLOG=" + (scratch_ / "events.log").string()});
  pid_ = SpawnChild({ServiceProgramFile().string(), "RUN"}, env, scratch_ / "output.log");
}

bool TServiceProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // With WNOHANG, waitpid returns pid_ only once the child has ended, and that call reaps it;
  // clearing pid_ keeps later calls from waiting on or signalling that pid again.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Ready: the application port answers "/" with the fixed refusal and the management port accepts.
bool TServiceProcess::WaitReady(std::chrono::steady_clock::time_point deadline) {
  // Only log text after this offset counts, so a failure line left in main.log by an earlier
  // attempt does not end this one.
  const std::size_t logBefore = Log().size();
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) return false;
    if (PortAccepts(appPort_) && PortAccepts(managementPort_)) {
      const THttpResult r = Post("/", "<r></r>");
      if (r.Status == 200 && r.Body == kNotAuthorized) return true;
    }
    // A port taken since it was chosen: the service logs the failure and keeps running.
    if (Log().find("Could not ", logBefore) != std::string::npos) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void TServiceProcess::Start(std::chrono::seconds limit) {
  if (Running()) throw std::runtime_error("the service is already running");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Each attempt writes new ports, since the last ones may have been taken; all three attempts
  // share one deadline.
  for (int attempt = 0; attempt < 3; ++attempt) {
    WriteConfiguration();
    Spawn();
    if (WaitReady(deadline)) return;
    Kill();
  }
  throw std::runtime_error("QuorvaneService did not come up.\nOutput:\n" + Output() + "\nmain.log:\n" + Log());
}

void TServiceProcess::Kill() {
  if (pid_ <= 0) return;
  KillChild(std::exchange(pid_, -1));
}

int TServiceProcess::Stop(std::chrono::seconds limit) {
  if (pid_ <= 0) return -1;
  // pid_ is cleared before stopping, so Kill and the destructor do nothing afterwards; a limit of
  // 30 seconds reaches StopChild as 30000.
  return StopChild(std::exchange(pid_, -1), static_cast<int>(std::chrono::milliseconds(limit).count()));
}

std::string TServiceProcess::Output() const { return ReadFile(scratch_ / "output.log"); }
std::string TServiceProcess::Events() const { return ReadFile(scratch_ / "events.log"); }

std::string TServiceProcess::Log() const { return ReadFile(folder_ / "logs" / "main.log"); }

THttpResult TServiceProcess::Post(const std::string& path, const std::string& body) const {
  return HttpsPost(appPort_, path, body);
}

std::vector<std::string> TServiceProcess::Manage(const std::string& command) const {
  // The password is appended after one space: command "X" is sent as "X Proc-Mgmt-12".
  return ManagementCommand(managementPort_, command + " " + kManagementPassword);
}

}  // namespace qv::test
