#include "platform/DetachedStart.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/SystemError.h"

namespace qv::os {
namespace {

// The daemon's standard streams go nowhere.
void StandardStreamsToNull() {
  const int devNull = ::open("/dev/null", O_RDWR);
  if (devNull < 0) return;
  ::dup2(devNull, 0);
  ::dup2(devNull, 1);
  ::dup2(devNull, 2);
  if (devNull > 2) ::close(devNull);
}

// Signals the starter handles or blocks start out at their defaults in the program.
void DefaultSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGPIPE, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Runs in the held process, between fork and exec: only async-signal-safe calls from here on.
[[noreturn]] void ExecWhenLetGo(char* const argv[], int goFd, int reportFd) {
  char go = 0;
  ssize_t n;
  do n = ::read(goFd, &go, 1);
  while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(127);  // the starter gave up
  ::close(goFd);
  StandardStreamsToNull();
  DefaultSignals();
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // the starter's own descriptors stay behind
  ::execv(argv[0], argv);
  const int err = errno;
  if (::write(reportFd, &err, sizeof err) < 0) { /* nothing more to do */ }
  ::_exit(127);
}

// Runs in the intermediate process: a new session, the held process forked from it and its id
// reported; the intermediate process then ends, so the held one belongs to no one's session.
[[noreturn]] void ForkIntoNewSession(char* const argv[], int goFd, int reportFd) {
  ::setsid();
  const pid_t held = ::fork();
  if (held == 0) ExecWhenLetGo(argv, goFd, reportFd);
  if (held > 0 && ::write(reportFd, &held, sizeof held) != sizeof held) ::_exit(1);
  ::_exit(held > 0 ? 0 : 1);
}

}  // namespace

TDetachedStart::TDetachedStart(const std::vector<std::string>& argv) {
  std::vector<std::string> texts = argv;  // writable copies for execv, made before the fork
  std::vector<char*> args;
  for (std::string& t : texts) args.push_back(t.data());
  args.push_back(nullptr);
  try {
    report_ = TPipe::Open();
    go_ = TPipe::Open();
  } catch (const TSystemError&) {
    return;
  }
  if (MakeHeldProcess(args)) pid_ = ReadNewPid();
}

bool TDetachedStart::MakeHeldProcess(std::vector<char*>& args) {
  const pid_t intermediate = ::fork();
  if (intermediate == 0) {
    ::close(report_.Read.Get());
    ::close(go_.Write.Get());
    ForkIntoNewSession(args.data(), go_.Read.Get(), report_.Write.Get());
  }
  report_.Write.Reset();
  go_.Read.Reset();
  if (intermediate < 0) return false;
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

pid_t TDetachedStart::ReadNewPid() {
  pid_t held = 0;
  return ReadExactly(report_.Read.Get(), &held, sizeof held) && held > 0 ? held : 0;
}

bool TDetachedStart::Run() {
  if (pid_ <= 0 || !go_.Write.Valid()) return false;
  const bool sent = ::write(go_.Write.Get(), "g", 1) == 1;
  go_.Write.Reset();  // without the go byte the held process ends at once
  if (!sent) return false;
  int execError = 0;
  return !ReadExactly(report_.Read.Get(), &execError, sizeof execError);  // end of file: exec worked
}

}  // namespace qv::os
