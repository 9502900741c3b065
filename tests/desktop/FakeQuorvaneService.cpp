// FakeQuorvaneService: a tiny stand-in service program for the service tab tests. "RUN" publishes
// running; SIGUSR1 publishes paused, SIGUSR2 running again, SIGTERM stopped and ends the program.
// With the environment variable FAKE_SERVICE_HOLD=pause it stays in "pause pending" on SIGUSR1;
// with FAKE_SERVICE_HOLD=fail its start fails: it publishes stopped and ends at once.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/ServiceControl.h"

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "RUN") != 0) return 2;
  const std::string name = "QuorvaneServer";
  const char* hold = std::getenv("FAKE_SERVICE_HOLD");
  const bool holdPause = hold && std::strcmp(hold, "pause") == 0;
  if (hold && std::strcmp(hold, "fail") == 0) {
    qv::scm::PublishState(name, qv::scm::State::Stopped);
    return 1;
  }
  sigset_t controls;
  sigemptyset(&controls);
  for (int sig : {SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&controls, sig);
  sigprocmask(SIG_BLOCK, &controls, nullptr);
  qv::scm::PublishState(name, qv::scm::State::Running);
  for (;;) {
    int sig = 0;
    if (sigwait(&controls, &sig) != 0) return 1;
    if (sig == SIGTERM) {
      qv::scm::PublishState(name, qv::scm::State::Stopped);
      return 0;
    }
    if (sig == SIGUSR1) {
      qv::scm::PublishState(name, holdPause ? qv::scm::State::PausePending : qv::scm::State::Paused);
    }
    if (sig == SIGUSR2) qv::scm::PublishState(name, qv::scm::State::Running);
  }
}
