// Helpers for the tests that run the service and setup programs as real processes: free
// loopback ports, a connect probe, running a program to its end with its output captured, and
// a QuorvaneService RUN child that is always ended and reaped.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ProgramRun.h"
#include "tests/support/ServiceProcess.h"  // the program files
#include "tests/support/TlsClient.h"        // FreePort, PortAccepts

extern char** environ;

namespace qv::test {

// True when 127.0.0.1:port can be bound now (nothing listens there).
inline bool PortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

inline bool WaitUntil(const std::function<bool()>& condition, int seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return condition();
}

// Starts program with args (environment inherited), stdout and stderr into outputFile.
inline pid_t Spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::filesystem::path& outputFile) {
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

struct ProgramResult {
  int ExitCode = -1;  // -1 when a signal ended it
  std::string Output;
};

// Runs program to its end (no standard input, output and errors captured together).
inline ProgramResult RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const os::TProgramResult r = os::RunProgram(argv);
  return ProgramResult{r.Exited ? r.Status : -1, r.Output};
}

// "QuorvaneService RUN" as a child of the test; killed and reaped when the object ends.
class TServiceChild {
 public:
  explicit TServiceChild(const std::filesystem::path& outputFile)
      : pid_(Spawn(ServiceProgramFile(), {"RUN"}, outputFile)) {}
  ~TServiceChild() {
    if (pid_ > 0 && exitCode_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TServiceChild(const TServiceChild&) = delete;
  TServiceChild& operator=(const TServiceChild&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const { ::kill(pid_, sig); }

  // True once the process has ended (reaps it); ExitCode() then holds its exit status.
  bool Ended() {
    if (exitCode_ >= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  bool WaitForEnd(int seconds = 20) { return WaitUntil([this] { return Ended(); }, seconds); }
  int ExitCode() const { return exitCode_; }

 private:
  pid_t pid_;
  int exitCode_ = -1;
};

}  // namespace qv::test
