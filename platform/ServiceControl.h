// The service control layer: a small stand-in for a service control manager.
// Registrations and status records live as files in a folder (QUORVANE_SCM_DIR, default
// /var/lib/quorvane/scm). The service side publishes its state; the controller side
// (the desktop) queries it and starts, stops, pauses and continues the service by signals.
#pragma once
#include <optional>
#include <string>
#include <sys/types.h>

namespace qv::scm {

// The seven states of the service model.
enum class State : int {
  Stopped = 1, StartPending = 2, StopPending = 3, Running = 4,
  ContinuePending = 5, PausePending = 6, Paused = 7
};

struct TRegistration {
  std::string Name;          // internal name, e.g. QuorvaneServer
  std::string DisplayName;   // QuorvaneService
  std::string Program;       // absolute path of the program file
  std::string StartType = "automatic";
  std::string ErrorSeverity = "normal";
  bool Interactive = false;
  bool StopAllowed = true;
  bool PauseAllowed = true;
  int WaitHintMs = 5000;
};

struct TServiceStatus {
  State Current = State::Stopped;
  pid_t Pid = 0;
};

std::string Folder();  // the control folder (QUORVANE_SCM_DIR or the default)

// Registration (the service program's INSTALL / UNINSTALL). Throw std::runtime_error with the
// system's description on failure (e.g. no write access to the folder).
void Install(const TRegistration& reg);
void Uninstall(const std::string& name);
std::optional<TRegistration> FindRegistration(const std::string& name);

// Service side: publish the state of this process (atomically replaced record).
void PublishState(const std::string& name, State state);
// Service side, before a process that root started becomes the service's own account: a status
// record of root's becomes that account's, so the process can go on replacing it where the folder
// lets the account write (the package's folder does). Never through a link; quietly nothing when
// there is no such record.
void HandOverState(const std::string& name, uid_t uid, gid_t gid);

// Controller side. Each returns false on failure (not installed, no access, wrong state),
// like the Windows calls they stand in for.
bool CanControl();                                          // "open the manager with all access"
std::optional<TServiceStatus> QueryStatus(const std::string& name); // nullopt: not installed / no access
bool StartService(const std::string& name);                 // spawns "<program> RUN" detached
bool StopService(const std::string& name);                  // SIGTERM
bool PauseService(const std::string& name);                 // SIGUSR1
bool ContinueService(const std::string& name);              // SIGUSR2

}  // namespace qv::scm
