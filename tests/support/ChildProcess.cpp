/*
 * Starts test programs as child processes with fork and execve, with standard input from /dev/null
 * and standard output and error appended to a file, then stops or kills them again.
 * ChildEnvironment builds the environment list that SpawnChild takes. SpawnChild returns a pid
 * that must later go to StopChild or KillChild so the child is reaped. ExitStatus turns a raw wait
 * status into one number.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qv::test {
namespace {

// Builds execve's array: one pointer into each string's own buffer, then a terminating nullptr.
// The pointers hold only while texts lives unchanged, so SpawnChild keeps its copies alive across
// the fork.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Retries waitpid only while a signal interrupts it; on any other error the status stays 0.
int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& drop, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // An entry without '=' makes find return npos, so the whole entry is taken as the name.
    const std::string name = entry.substr(0, entry.find('='));
    if (std::find(drop.begin(), drop.end(), name) != drop.end()) continue;
    env.push_back(entry);
  }
  // Extras are not checked against the kept entries, so a variable to be replaced must also be
  // named in drop.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// fork and exec rather than posix_spawn: the child asks to be killed when the test ends, even when
// the test itself is killed (a time-out) and never reaches a destructor. Only async-signal-safe
// calls run between fork and exec.
pid_t SpawnChild(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                 const std::filesystem::path& output) {
  // Copies are needed because Pointers takes mutable strings. Everything is built before fork, so
  // the child allocates nothing.
  std::vector<std::string> args = arguments, env = environment;
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env);
  const std::string outputFile = output.string();
  // Read before fork so the child can tell whether its parent is still the one that started it.
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start " + arguments.front() + ": " + std::strerror(errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl ran, the death signal would never come; the child then has
    // another parent and ends here.
    if (::getppid() != parent) ::_exit(127);
    // The test's threads may block or ignore signals; the child starts with none of that.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGHUP}) ::sigaction(sig, &standard, nullptr);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // The opened descriptors are close-on-exec, but the dup2 copies on 0, 1 and 2 are not, so only
    // those copies survive execve.
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Example: a child ended by SIGKILL (9) gives 128 + 9 = 137.
int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

int StopChild(pid_t pid, int limitMilliseconds) {
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMilliseconds);
  int status = 0;
  // Polls every 10 ms; a limit of 10000 allows about 1000 polls before SIGKILL.
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return ExitStatus(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  return ExitStatus(Reap(pid));
}

void KillChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  Reap(pid);
}

}  // namespace qv::test
