// QuorvaneService: the service program. "RUN" serves the service in the foreground under the
// service control layer (start sequence, serve, stop sequence on SIGTERM or SIGINT; SIGUSR1 and
// SIGUSR2 pause and continue); "INSTALL" / "UNINSTALL" (with "SILENT") register or remove it.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/EventLog.h"
#include "platform/ProgramFolder.h"
#include "platform/ServiceAccount.h"
#include "platform/ServiceControl.h"
#include "service/ServiceHost.h"
#include "service/ServiceRegistration.h"

namespace {

using qv::scm::State;

using qv::kServiceName;
const char* const kDisplayName = qv::kServiceDisplayName;

struct TSwitches {
  bool Install = false;
  bool Uninstall = false;
  bool Silent = false;
  bool Run = false;
  std::string Unknown;
};

// A switch is accepted in any case, with or without a leading "-", "--" or "/".
std::string SwitchName(std::string arg) {
  if (arg.rfind("--", 0) == 0) arg.erase(0, 2);
  else if (!arg.empty() && (arg[0] == '-' || arg[0] == '/')) arg.erase(0, 1);
  std::transform(arg.begin(), arg.end(), arg.begin(), [](unsigned char c) { return std::toupper(c); });
  return arg;
}

TSwitches ReadSwitches(int argc, char** argv) {
  TSwitches s;
  for (int i = 1; i < argc; ++i) {
    const std::string name = SwitchName(argv[i]);
    if (name == "INSTALL") s.Install = true;
    else if (name == "UNINSTALL") s.Uninstall = true;
    else if (name == "SILENT") s.Silent = true;
    else if (name == "RUN") s.Run = true;
    else if (s.Unknown.empty()) s.Unknown = argv[i];
  }
  return s;
}

int Usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << problem << "\n";
  std::cerr << "Usage: QuorvaneService RUN\n"
               "       QuorvaneService INSTALL [SILENT]\n"
               "       QuorvaneService UNINSTALL [SILENT]\n";
  return 2;
}

// Publishing the state is a report to the controllers; failing to publish never stops the service.
void Publish(State state) {
  try {
    qv::scm::PublishState(kServiceName, state);
  } catch (const std::exception& e) {
    std::cerr << "Cannot publish the service state: " << e.what() << "\n";
  }
}

int Register(bool install, bool silent) {
  try {
    if (install) {
      qv::scm::Install(qv::ServiceRegistration(std::filesystem::read_symlink("/proc/self/exe").string()));
    } else {
      qv::scm::Uninstall(kServiceName);
    }
  } catch (const std::exception& e) {
    if (!silent) {
      std::cerr << "Service \"" << kDisplayName << "\" failed to " << (install ? "install" : "uninstall")
                << " with error: \"" << e.what() << "\"\n";
    }
    return 1;
  }
  if (!silent) std::cout << (install ? "Service installed successfully" : "Service uninstalled successfully") << "\n";
  return 0;
}

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
  return set;
}

// Waits for control signals on this thread until a stop; every other thread is created after
// the signals were blocked and so never sees them.
void Serve(qv::TQuorvaneServer& service, const sigset_t& controls) {
  for (;;) {
    int sig = 0;
    if (sigwait(&controls, &sig) != 0) continue;
    switch (sig) {
      case SIGUSR1:
        Publish(State::PausePending);
        Publish(State::Paused);
        break;
      case SIGUSR2:
        Publish(State::ContinuePending);
        Publish(State::Running);
        break;
      default:  // SIGTERM, SIGINT
        Publish(State::StopPending);
        service.ServiceStop();
        return;
    }
  }
}

// Every connection takes a descriptor: the soft limit goes up to what the hard limit allows (as the
// systemd unit sets it), so the connection ceiling that follows from it is not the shell's 1024.
void RaiseDescriptorLimit() {
  constexpr rlim_t kWanted = 65536;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kWanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kWanted : std::min(kWanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

struct TAccountStep {
  std::string Note;  // for main.log
  bool HoldsBindRight = false;
};

// Started as root, the service becomes the account of its program folder before it does anything
// else (its files are then made and written as that account), keeping only the right to bind
// ports below 1024 until its ports are open. A folder of root's leaves it root, with a warning.
// The embedded engine's lock files go to engine/lock of the folder unless FIREBIRD_LOCK says
// otherwise: the system's default folder may be root's or the database server's.
TAccountStep TakeServiceAccount(const std::filesystem::path& folder) {
  if (!qv::os::RunningAsRoot()) return {};
  const auto account = qv::os::ServiceAccountOf(folder);
  if (!account) {
    return {"Warning: running as root, as the program folder " + folder.string() +
                " and its quorvane.conf belong to root; give the folder to the service's user (chown) and the "
                "service runs as that user",
            false};
  }
  const std::string problems = qv::os::HandOverFiles(folder, *account);
  qv::scm::HandOverState(kServiceName, account->Uid, account->Gid);
  const char* lock = std::getenv("FIREBIRD_LOCK");
  const bool ownLock = !lock || !*lock;
  if (ownLock) ::setenv("FIREBIRD_LOCK", (folder / "engine" / "lock").c_str(), 1);
  qv::os::BecomeServiceAccount(*account);
  if (ownLock) {
    std::error_code ignored;
    std::filesystem::create_directories(folder / "engine" / "lock", ignored);
  }
  const std::string who = account->Name.empty() ? "uid " + std::to_string(account->Uid)
                                                : account->Name + " (uid " + std::to_string(account->Uid) + ")";
  std::string note = "Started as root: running as " + who + ", the user of the program folder " + folder.string();
  std::size_t from = 0;
  for (std::size_t end; (end = problems.find('\n', from)) != std::string::npos; from = end + 1) {
    note += "; not handed over: " + problems.substr(from, end - from);
  }
  return {note, true};
}

int Run() {
  RaiseDescriptorLimit();
  // Large replies (report packets of many megabytes) go back to the system as soon as they are
  // sent: a fixed threshold keeps the allocator from raising it after the first large reply and
  // serving later ones from its heaps, which the process would then keep.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  const sigset_t controls = ControlSignals();
  pthread_sigmask(SIG_BLOCK, &controls, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const std::filesystem::path folder = qv::ProgramFolder();
  TAccountStep account;
  try {
    account = TakeServiceAccount(folder);
  } catch (const std::exception& e) {
    qv::WriteEvent(qv::EventType::Error, 0, 0,
                   std::string("Service failed on start: cannot run as the program folder's owner: ") + e.what());
    return 1;
  }
  Publish(State::StartPending);
  qv::TQuorvaneServer service(folder);
  service.RunsAs(account.Note, account.HoldsBindRight);
  try {
    service.ServiceStart();
  } catch (const std::exception& e) {
    qv::WriteEvent(qv::EventType::Error, 0, 0, std::string("Service failed on start: ") + e.what());
    Publish(State::Stopped);
    return 1;
  } catch (...) {
    qv::WriteEvent(qv::EventType::Error, 0, 0, "Service failed on start: unknown error");
    Publish(State::Stopped);
    return 1;
  }
  Publish(State::Running);
  Serve(service, controls);
  Publish(State::Stopped);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const TSwitches s = ReadSwitches(argc, argv);
    if (!s.Unknown.empty()) return Usage("Unknown switch: " + s.Unknown);
    if (s.Install + s.Uninstall + s.Run != 1) return Usage("");
    if (s.Run) return Run();
    return Register(s.Install, s.Silent);
  } catch (const std::exception& e) {
    std::cerr << "QuorvaneService: " << e.what() << "\n";
    return 1;
  }
}
