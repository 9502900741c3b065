// QuorvaneControl: the service control layer from the command line, for scripts and for an
// administrator without a desktop: the same calls the "Service" tab makes, on the same control
// folder (QUORVANE_SCM_DIR, or the system's).
//   QuorvaneControl status
//   QuorvaneControl start|stop|pause|continue [--wait SECONDS]
// "status" prints the state and process and exits 0 when the service is registered. A control
// prints what it did, or why it failed (exit 1); with --wait it also waits until the service is
// running (start, continue), stopped (stop) or paused (pause), and fails when it ends elsewhere.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "desktop/ServiceHandles.h"

namespace {

using qv::desktop::TControl;
using qv::scm::State;

const char* const kServiceName = "QuorvaneServer";

struct TCommand {
  const char* Word;
  TControl Control;
  State Goal;
  const char* Done;
};

const TCommand kCommands[] = {
    {"start", TControl::Start, State::Running, "Started"},
    {"stop", TControl::Stop, State::Stopped, "Stopped"},
    {"pause", TControl::Pause, State::Paused, "Paused"},
    {"continue", TControl::Continue, State::Running, "Continued"},
};

int Usage() {
  std::cerr << "Usage: QuorvaneControl status\n"
               "       QuorvaneControl start|stop|pause|continue [--wait SECONDS]\n";
  return 2;
}

std::string Describe(const std::optional<qv::scm::TServiceStatus>& status) {
  if (!status) return "not registered in " + qv::scm::Folder();
  std::string text = qv::desktop::StateWord(status->Current);
  if (status->Pid > 0 && status->Current != State::Stopped) text += " (process " + std::to_string(status->Pid) + ")";
  return text;
}

int Status() {
  const auto status = qv::scm::QueryStatus(kServiceName);
  std::cout << kServiceName << ": " << Describe(status) << "\n";
  return status ? 0 : 1;
}

// Waits until the service reaches goal or a state it cannot leave for it by itself.
bool WaitFor(State goal, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto status = qv::scm::QueryStatus(kServiceName);
    const State now = status ? status->Current : State::Stopped;
    if (now == goal) return true;
    if (goal != State::Stopped && now == State::Stopped) return false;  // ended instead
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int Control(const TCommand& command, int waitSeconds) {
  qv::desktop::TServiceHandles handles;
  if (!handles.Open(kServiceName)) {
    std::cerr << "Cannot " << command.Word << " " << kServiceName << ": " << handles.WhyUnknown() << "\n";
    return 1;
  }
  if (!handles.Control(command.Control)) {
    std::cerr << "Cannot " << command.Word << " " << kServiceName << ": " << handles.WhyFailed(command.Control) << "\n";
    return 1;
  }
  if (waitSeconds > 0 && !WaitFor(command.Goal, waitSeconds)) {
    std::cerr << kServiceName << " is " << Describe(qv::scm::QueryStatus(kServiceName)) << " after " << command.Word
              << "\n";
    return 1;
  }
  std::cout << command.Done << " " << kServiceName << ": " << Describe(qv::scm::QueryStatus(kServiceName)) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string word = argv[1];
  int waitSeconds = 0;
  if (argc == 4 && std::strcmp(argv[2], "--wait") == 0) {
    waitSeconds = std::atoi(argv[3]);
    if (waitSeconds <= 0) return Usage();
  } else if (argc != 2) {
    return Usage();
  }
  try {
    if (word == "status" && argc == 2) return Status();
    for (const TCommand& command : kCommands) {
      if (word == command.Word) return Control(command, waitSeconds);
    }
  } catch (const std::exception& e) {
    std::cerr << "QuorvaneControl: " << e.what() << "\n";
    return 1;
  }
  return Usage();
}
