#include "platform/ServiceControl.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ProcessProbe.h"
#include "platform/ServiceRecords.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/TempFolder.h"

namespace qv::scm {
namespace {

// The one service name every test installs, controls and queries, and the name TearDown looks up.
const char* const kName = "QuorvaneTestService";

// This test program doubles as a minimal service: started as "<program> RUN" by StartService it
// publishes its states and answers the control signals the way QuorvaneService does, without
// listeners, so the control layer can be tested on its own.
std::vector<std::string> CommandLine() {
  // Reads the kernel's NUL-separated argument list, so the arguments are known during static
  // initialization before main runs; "prog\0RUN\0" yields {"prog", "RUN"}.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

// The control signals are blocked before any state is published, so a signal sent as soon as
// Running appears stays pending for sigwait instead of taking its default action and killing the
// process.
[[noreturn]] void ServeAsTestService() {
  sigset_t controls;
  sigemptyset(&controls);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&controls, sig);
  sigprocmask(SIG_BLOCK, &controls, nullptr);
  PublishState(kName, State::StartPending);
  PublishState(kName, State::Running);
  for (;;) {
    int sig = 0;
    // sigwait returns an error number rather than setting errno; on failure it simply waits again.
    if (sigwait(&controls, &sig) != 0) continue;
    // SIGUSR1 pauses and SIGUSR2 continues; any other blocked signal (SIGTERM, SIGINT) stops it,
    // each change published as its pending state and then its final one.
    if (sig == SIGUSR1) {
      PublishState(kName, State::PausePending);
      PublishState(kName, State::Paused);
    } else if (sig == SIGUSR2) {
      PublishState(kName, State::ContinuePending);
      PublishState(kName, State::Running);
    } else {
      // After Stopped is written the process leaves with _exit, skipping the static destructors
      // and test machinery of the binary it shares.
      PublishState(kName, State::StopPending);
      PublishState(kName, State::Stopped);
      ::_exit(0);
    }
  }
}

// Runs before gtest parses arguments, so a process started as "<program> RUN" never reaches test
// code; an ordinary run has one argument or a gtest flag in place of RUN and falls through.
const bool kRunningAsTestService = [] {
  const auto args = CommandLine();
  if (args.size() == 2 && args[1] == "RUN") ServeAsTestService();
  return false;
}();

TRegistration TestRegistration(const std::string& program = "") {
  TRegistration reg;
  reg.Name = kName;
  reg.DisplayName = "Quorvane test service";
  reg.Program = program.empty() ? std::filesystem::read_symlink("/proc/self/exe").string() : program;
  return reg;
}

// No status at all, as when nothing is installed, reads as Stopped.
State CurrentState() {
  const auto status = QueryStatus(kName);
  return status ? status->Current : State::Stopped;
}

// Polls at most 300 times, 50 ms apart, giving about 15 seconds before failing.
bool WaitForState(State wanted) {
  for (int i = 0; i < 300; ++i) {
    if (CurrentState() == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Done once ProcessStartTime finds no such process; same 15-second bound as WaitForState.
bool WaitUntilGone(pid_t pid) {
  for (int i = 0; i < 300; ++i) {
    if (!ProcessStartTime(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class ServiceControlLayer : public ::testing::Test {
 protected:
  // The variable must point into this test's folder before any call of the layer, since every path
  // the layer uses hangs off it.
  void SetUp() override {
    ::chmod(folder_.Path().c_str(), 0755);  // other users may look in, as in /var/lib
    ::setenv("QUORVANE_SCM_DIR", (folder_ / "scm").c_str(), 1);
  }
  void TearDown() override {
    // The pid check keeps TearDown from killing the test process itself, whose pid some tests
    // publish into the status record.
    if (const auto status = QueryStatus(kName); status && status->Pid > 0 && status->Pid != ::getpid()) {
      ::kill(status->Pid, SIGKILL);
      WaitUntilGone(status->Pid);
    }
    ::unsetenv("QUORVANE_SCM_DIR");
  }

  // A member, so each test constructs its own empty folder.
  test::TTempFolder folder_{"qvscm"};
};

TEST_F(ServiceControlLayer, EveryCallFailsForAServiceThatIsNotInstalled) {
  EXPECT_FALSE(FindRegistration(kName));
  EXPECT_FALSE(QueryStatus(kName));
  EXPECT_FALSE(StartService(kName));
  EXPECT_FALSE(StopService(kName));
  EXPECT_FALSE(PauseService(kName));
  EXPECT_FALSE(ContinueService(kName));
  // Uninstall alone reports the missing service by throwing; the others answer empty or false.
  EXPECT_THROW(Uninstall(kName), std::runtime_error);
}

TEST_F(ServiceControlLayer, InstallKeepsTheRegistrationUntilUninstall) {
  TRegistration reg = TestRegistration("/opt/quorvane/QuorvaneService");
  reg.DisplayName = "QuorvaneService";
  reg.WaitHintMs = 7000;
  // Only name, display name, program and wait hint are set, so the other fields below read back as
  // Install's defaults.
  Install(reg);

  const auto found = FindRegistration(kName);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Name, kName);
  EXPECT_EQ(found->DisplayName, "QuorvaneService");
  EXPECT_EQ(found->Program, "/opt/quorvane/QuorvaneService");
  EXPECT_EQ(found->StartType, "automatic");
  EXPECT_EQ(found->ErrorSeverity, "normal");
  EXPECT_FALSE(found->Interactive);
  EXPECT_TRUE(found->StopAllowed);
  EXPECT_TRUE(found->PauseAllowed);
  EXPECT_EQ(found->WaitHintMs, 7000);
  ASSERT_TRUE(QueryStatus(kName));
  EXPECT_EQ(QueryStatus(kName)->Current, State::Stopped);

  // A second Install of the same name throws instead of overwriting.
  EXPECT_THROW(Install(reg), std::runtime_error);  // already exists
  Uninstall(kName);
  EXPECT_FALSE(FindRegistration(kName));
  EXPECT_FALSE(QueryStatus(kName));
}

TEST_F(ServiceControlLayer, InstallRefusesBadNamesAndRelativePrograms) {
  // Empty, dot-leading, blank-containing and slash-containing names are refused, as are a relative
  // program and a display name with a newline; none leaves a registration behind.
  for (const char* name : {"", "../escape", ".hidden", "two words", "a/b"}) {
    TRegistration reg = TestRegistration();
    reg.Name = name;
    EXPECT_THROW(Install(reg), std::runtime_error) << name;
  }
  EXPECT_THROW(Install(TestRegistration("relative/QuorvaneService")), std::runtime_error);
  TRegistration broken = TestRegistration();
  broken.DisplayName = "two\nlines";
  EXPECT_THROW(Install(broken), std::runtime_error);
  EXPECT_FALSE(FindRegistration(kName));
}

TEST_F(ServiceControlLayer, StartPauseContinueStopFollowTheStates) {
  Install(TestRegistration());
  ASSERT_TRUE(StartService(kName));
  // StartService must record a state other than Stopped before returning, otherwise a poll right
  // after the start could give up on a service that is coming up.
  EXPECT_NE(CurrentState(), State::Stopped) << "a query right after the start must not read stopped";
  ASSERT_TRUE(WaitForState(State::Running));
  const pid_t pid = QueryStatus(kName)->Pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ProcessStartTime(pid));
  EXPECT_FALSE(StartService(kName)) << "already running";

  ASSERT_TRUE(PauseService(kName));
  ASSERT_TRUE(WaitForState(State::Paused));
  // Pause and continue act on the same process; only a fresh start gives a new pid.
  EXPECT_EQ(QueryStatus(kName)->Pid, pid);
  ASSERT_TRUE(ContinueService(kName));
  ASSERT_TRUE(WaitForState(State::Running));

  ASSERT_TRUE(StopService(kName));
  ASSERT_TRUE(WaitForState(State::Stopped));
  EXPECT_TRUE(WaitUntilGone(pid));
  EXPECT_FALSE(StopService(kName));
  EXPECT_FALSE(PauseService(kName));
  EXPECT_FALSE(ContinueService(kName));

  ASSERT_TRUE(StartService(kName)) << "a stopped service starts again";
  ASSERT_TRUE(WaitForState(State::Running));
  EXPECT_NE(QueryStatus(kName)->Pid, pid);
  ASSERT_TRUE(StopService(kName));
  ASSERT_TRUE(WaitForState(State::Stopped));
}

TEST_F(ServiceControlLayer, APausedServiceAcceptsStopAndAStartingOneNoControls) {
  Install(TestRegistration());
  ASSERT_TRUE(StartService(kName));
  ASSERT_TRUE(WaitForState(State::Running));
  ASSERT_TRUE(PauseService(kName));
  ASSERT_TRUE(WaitForState(State::Paused));
  ASSERT_TRUE(StopService(kName));
  ASSERT_TRUE(WaitForState(State::Stopped));

  // A live process that is still starting (here: this test program) takes no controls.
  PublishState(kName, State::StartPending);
  // This live test process publishes StartPending itself, so the status keeps it, and start, stop
  // and pause are all refused in that state.
  EXPECT_EQ(CurrentState(), State::StartPending);
  EXPECT_FALSE(StopService(kName));
  EXPECT_FALSE(PauseService(kName));
  EXPECT_FALSE(StartService(kName));
}

TEST_F(ServiceControlLayer, AStatusWhoseProcessIsGoneReadsStopped) {
  Install(TestRegistration());

  const pid_t reaped = ::fork();
  if (reaped == 0) ::_exit(0);
  ::waitpid(reaped, nullptr, 0);
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  siginfo_t info{};
  ::waitid(P_PID, zombie, &info, WEXITED | WNOWAIT);  // ended, not yet reaped
  // One past this process's own start time stands for a pid that a later process has taken over.
  const unsigned long long ownStart = *ProcessStartTime(::getpid());

  struct Case {
    const char* What;
    TStatusRecord Record;
    State Expected;
  };
  const Case cases[] = {
      {"ended and reaped", {State::Running, reaped, 0}, State::Stopped},
      {"zombie", {State::Paused, zombie, 0}, State::Stopped},
      {"process id reused", {State::Running, ::getpid(), ownStart + 1}, State::Stopped},
      {"live process", {State::Running, ::getpid(), ownStart}, State::Running},
  };
  for (const Case& c : cases) {
    ReplaceRecord(StatusFile(kName), FormatStatus(c.Record), 0644);
    const auto status = QueryStatus(kName);
    ASSERT_TRUE(status) << c.What;
    EXPECT_EQ(status->Current, c.Expected) << c.What;
    // A status that reads Stopped also reports pid 0.
    EXPECT_EQ(status->Pid, c.Expected == State::Stopped ? 0 : ::getpid()) << c.What;
    if (c.Expected == State::Stopped) {
      EXPECT_FALSE(StopService(kName)) << c.What;
    }
  }
  ::waitpid(zombie, nullptr, 0);
  // An unparseable record reads as Stopped rather than failing the query.
  ReplaceRecord(StatusFile(kName), "garbage\n", 0644);
  EXPECT_EQ(CurrentState(), State::Stopped);
}

TEST_F(ServiceControlLayer, AProgramThatCannotRunFailsTheStart) {
  Install(TestRegistration((folder_ / "no-such-program").string()));
  // The start fails and the status stays Stopped instead of being left at StartPending.
  EXPECT_FALSE(StartService(kName));
  EXPECT_EQ(CurrentState(), State::Stopped);
}

TEST_F(ServiceControlLayer, AStateThatCannotBeWrittenWholeKeepsTheLastOneAndSaysWhy) {
  PublishState(kName, State::Running);
  const std::string published = *ReadRecord(StatusFile(kName));
  {
    // The write is cut off after 16 bytes; PublishState must throw with the system's message
    // rather than take a partial record as written.
    test::TFileSizeLimit limit(16);  // shorter than a record: the write stops part way
    try {
      PublishState(kName, State::Paused);
      ADD_FAILURE() << "a record cut short at 16 bytes was taken as written";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot write " + StatusFile(kName).string() + ": File too large");
    }
  }
  // The record published before still reads back whole.
  EXPECT_EQ(ReadRecord(StatusFile(kName)), published);
}

// Runs checks as a user who may read the control folder but not write it: as root in a child
// process that became "nobody", otherwise in this process with the folder made read-only.
// Returns the failed check's description, "" when all held, or "skip".
std::string AsUserWithoutWriteAccess(const std::function<std::string()>& checks) {
  // Root ignores permission bits, so only a non-root user can be locked out by chmod; the folder
  // is restored to 0755 afterwards.
  if (::geteuid() != 0) {
    ::chmod(Folder().c_str(), 0555);
    const std::string failed = checks();
    ::chmod(Folder().c_str(), 0755);
    return failed;
  }
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    // setgid has to come before setuid, since after giving up root the group can no longer be
    // changed; a failed drop reports "skip".
    std::string failed = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? checks() : "skip";
    if (::write(pipeFds[1], failed.data(), failed.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string failed;
  char buffer[256];
  // Reads to end of file, which comes when the child exits and its write end closes.
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) failed.append(buffer, n);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A crash or a failed write to the pipe turns into a failure rather than an empty, passing
  // result.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? failed : "child failed";
}

TEST_F(ServiceControlLayer, WithoutWriteAccessControlsFailButQueriesWork) {
  Install(TestRegistration());
  auto stoppedChecks = [] {
    // Some users can write the folder even when it reads 0555, so the check only counts when
    // CanControl is false.
    if (CanControl()) return std::string("skip");  // this user can write anyway
    if (!QueryStatus(kName) || QueryStatus(kName)->Current != State::Stopped) return std::string("query");
    if (StartService(kName)) return std::string("start");
    try {
      Uninstall(kName);
      return std::string("uninstall");
    } catch (const std::runtime_error&) {
    }
    try {
      TRegistration other = TestRegistration();
      other.Name = "OtherService";
      Install(other);
      return std::string("install");
    } catch (const std::runtime_error&) {
    }
    try {
      PublishState(kName, State::Running);
      return std::string("publish");
    } catch (const std::runtime_error&) {
    }
    return std::string();
  };
  std::string failed = AsUserWithoutWriteAccess(stoppedChecks);
  if (failed == "skip") GTEST_SKIP() << "this user can write to the control folder";
  EXPECT_EQ(failed, "");

  // Back with the test's own rights, the service is started so the controls can be tried on a
  // running one.
  ASSERT_TRUE(StartService(kName));
  ASSERT_TRUE(WaitForState(State::Running));
  auto runningChecks = [] {
    if (!QueryStatus(kName) || QueryStatus(kName)->Current != State::Running) return std::string("query");
    if (StopService(kName)) return std::string("stop");
    if (PauseService(kName)) return std::string("pause");
    if (ContinueService(kName)) return std::string("continue");
    return std::string();
  };
  EXPECT_EQ(AsUserWithoutWriteAccess(runningChecks), "");
  // The refused controls must have left the service running.
  EXPECT_EQ(CurrentState(), State::Running);
  ASSERT_TRUE(StopService(kName));
  ASSERT_TRUE(WaitForState(State::Stopped));
}

}  // namespace
}  // namespace qv::scm
