#include "tests/support/ServiceProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/ProgramRun.h"

extern char** environ;

namespace qv::test {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNotAuthorized = "<ErrorReply><isSuccess>0</isSuccess><error>Not Authorized</error></ErrorReply>";

// The test's environment without the variables that choose the service's folders, then ours.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& ours) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "QUORVANE_HOME" || name == "QUORVANE_SCM_DIR" || name == "QUORVANE_EVENTLOG") continue;
    env.push_back(entry);
  }
  env.insert(env.end(), ours.begin(), ours.end());
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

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
  do managementPort_ = FreePort();
  while (managementPort_ == appPort_);
  WriteFile(folder_ / "gc.xml",
            "<global>\r\n"
            "  <ACC><port>" + std::to_string(appPort_) + "</port><logdir>" + (folder_ / "logs").string() +
                "</logdir><IP>127.0.0.1</IP></ACC>\r\n"
            "  <Management><port>" + std::to_string(managementPort_) + "</port><password>" + kManagementPassword +
                "</password><IP>127.0.0.1</IP></Management>\r\n"
            "</global>\r\n");
}

// fork and exec rather than posix_spawn: the child asks to be killed when the test ends, even when
// the test itself is killed (a time-out) and never reaches the destructor. Only async-signal-safe
// calls run between fork and exec.
void TServiceProcess::Spawn() {
  std::vector<std::string> args{ServiceProgramFile().string(), "RUN"};
  std::vector<std::string> env = ChildEnvironment({"QUORVANE_HOME=" + folder_.string(),
                                                   "QUORVANE_SCM_DIR=" + (scratch_ / "scm").string(),
                                                   "QUORVANE_EVENTLOG=" + (scratch_ / "events.log").string()});
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env);
  const std::string output = (scratch_ / "output.log").string();
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("cannot start QuorvaneService: ") + std::strerror(errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
}

bool TServiceProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Ready: the application port answers "/" with the fixed refusal and the management port accepts.
bool TServiceProcess::WaitReady(std::chrono::steady_clock::time_point deadline) {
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
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

int TServiceProcess::Stop(std::chrono::seconds limit) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return ExitStatus(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return ExitStatus(status);
}

std::string TServiceProcess::Output() const { return ReadFile(scratch_ / "output.log"); }

std::string TServiceProcess::Log() const { return ReadFile(folder_ / "logs" / "main.log"); }

THttpResult TServiceProcess::Post(const std::string& path, const std::string& body) const {
  return HttpsPost(appPort_, path, body);
}

std::vector<std::string> TServiceProcess::Manage(const std::string& command) const {
  return ManagementCommand(managementPort_, command + " " + kManagementPassword);
}

}  // namespace qv::test
