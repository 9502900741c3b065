/*
 * Implements the control layer over the record files of ServiceRecords. Install and Uninstall
 * write and remove the registration, and best effort the systemd unit. The service process
 * publishes its own status record, and the controller reads that record and acts on the process it
 * names. A status record counts only while its process is alive with the recorded start time, so
 * every controller call goes through LiveStatus, and a service that died reads as stopped without
 * its record being rewritten. Start spawns the program detached after recording it as start
 * pending; stop, pause and continue are SIGTERM, SIGUSR1 and SIGUSR2 sent to the recorded pid.
 */
#include "platform/ServiceControl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/DetachedStart.h"
#include "platform/ProcessProbe.h"
#include "platform/ServiceRecords.h"
#include "platform/SystemdUnit.h"

namespace qv::scm {
namespace {

namespace fs = std::filesystem;

const char* const kDefaultFolder = "/var/lib/quorvane/scm";

// Every entry point that turns a service name into a file name in Folder() checks it here first.
void RequireValidName(const std::string& name) {
  if (!ValidServiceName(name)) throw std::runtime_error("The service name '" + name + "' is invalid.");
}

// Creates any missing parents as well; a folder that already exists is no error.
void EnsureFolder() {
  std::error_code ec;
  fs::create_directories(Folder(), ec);
  if (ec) throw std::runtime_error("Cannot create " + Folder() + ": " + ec.message());
}

// The state as the controller sees it: a record whose process has gone reads as stopped.
TStatusRecord LiveStatus(const std::string& name) {
  // A missing, unreadable or malformed record, a Stopped record, or a process that is gone or
  // whose id now carries another start time all give the default record: Stopped with pid 0.
  const auto text = ReadRecord(StatusFile(name));
  auto record = text ? ParseStatus(*text) : std::nullopt;
  if (!record || record->Current == State::Stopped || !ProcessAlive(record->Pid, record->StartTime)) {
    return TStatusRecord{};
  }
  return *record;
}

// Writes the record on behalf of another process, with its start time or 0 when that cannot be
// read; a write failure becomes false so the spawning caller can react.
bool PublishFor(const std::string& name, State state, pid_t pid) {
  try {
    ReplaceRecord(StatusFile(name), FormatStatus({state, pid, ProcessStartTime(pid).value_or(0)}), 0644);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Controls are accepted only by a service that has started and is not stopping.
bool AcceptsControls(State state) {
  return state == State::Running || state == State::Paused || state == State::PausePending ||
         state == State::ContinuePending;
}

// Starts "<program> RUN" as a daemon (environment and working folder inherited, so relative
// QUORVANE_HOME / QUORVANE_SCM_DIR mean the same to both sides). Before the program runs, the
// status record names the new process as start pending, so a query right after the start
// already sees it; the service then publishes its own states.
bool SpawnService(const std::string& name, const std::string& programPath) {
  os::TDetachedStart start({programPath, "RUN"});
  const pid_t service = start.Pid();
  if (service <= 0 || !PublishFor(name, State::StartPending, service)) return false;  // it never runs
  // When Run fails, the start pending record is overwritten with Stopped so queries do not keep
  // reporting a start that never happened.
  if (start.Run()) return true;
  PublishFor(name, State::Stopped, service);
  return false;
}

bool SendControl(const std::string& name, int signal, bool allowed) {
  // A registration that forbids this control, or a control folder the caller cannot write, refuses
  // it before any signal is sent.
  if (!allowed || !CanControl()) return false;
  const TStatusRecord status = LiveStatus(name);
  // A stopped record has pid 0 and fails AcceptsControls first, so kill is never given 0, which
  // would signal the whole process group; a service that is start pending or stop pending also
  // refuses.
  return AcceptsControls(status.Current) && ::kill(status.Pid, signal) == 0;
}

}  // namespace

std::string Folder() {
  // An empty QUORVANE_SCM_DIR counts as unset.
  if (const char* dir = std::getenv("QUORVANE_SCM_DIR"); dir && *dir) return dir;
  return kDefaultFolder;
}

void Install(const TRegistration& reg) {
  RequireValidName(reg.Name);
  // The program is later started from whatever working folder the controller has, so a relative
  // path is refused.
  if (!fs::path(reg.Program).is_absolute()) {
    throw std::runtime_error("The service program path must be absolute: " + reg.Program);
  }
  EnsureFolder();
  // An existing registration is never overwritten.
  if (FindRegistration(reg.Name)) throw std::runtime_error("The specified service already exists.");
  ReplaceRecord(RegistrationFile(reg.Name), FormatRegistration(reg), 0644);
  // Runs only after the record is written and never throws, so a unit that cannot be written does
  // not undo the installation.
  WriteSystemdUnit(reg);
}

void Uninstall(const std::string& name) {
  RequireValidName(name);
  if (!FindRegistration(name)) {
    throw std::runtime_error("The specified service does not exist as an installed service.");
  }
  // Read before the registration goes: the status record is removed only when no live process owns
  // it, so a running service keeps its record.
  const bool stopped = LiveStatus(name).Current == State::Stopped;
  if (::unlink(RegistrationFile(name).c_str()) != 0) {
    throw std::runtime_error("Cannot remove " + RegistrationFile(name).string() + ": " + std::strerror(errno));
  }
  if (stopped) ::unlink(StatusFile(name).c_str());
  RemoveSystemdUnit(name);
}

std::optional<TRegistration> FindRegistration(const std::string& name) {
  if (!ValidServiceName(name)) return std::nullopt;
  const auto text = ReadRecord(RegistrationFile(name));
  return text ? ParseRegistration(*text) : std::nullopt;
}

void PublishState(const std::string& name, State state) {
  RequireValidName(name);
  EnsureFolder();
  const pid_t self = ::getpid();
  // Records this process's own pid and start time, so a controller can tell it from a later
  // process that reuses the pid.
  ReplaceRecord(StatusFile(name), FormatStatus({state, self, ProcessStartTime(self).value_or(0)}), 0644);
}

void HandOverState(const std::string& name, uid_t uid, gid_t gid) {
  RequireValidName(name);
  // O_NOFOLLOW refuses a link at the record's name, O_NONBLOCK keeps a FIFO from blocking the
  // open, and ownership changes through this descriptor, so the file that was checked is the file
  // changed.
  const int fd = ::open(StatusFile(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  // Only a regular file with one name that root owns is handed over; anything else, and a failing
  // fchown, leave the record as it is.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == 0) {
    [[maybe_unused]] const int ignored = ::fchown(fd, uid, gid);
  }
  ::close(fd);
}

bool CanControl() {
  // A folder not made yet is as writable as the nearest folder above it that exists.
  fs::path folder = Folder();
  std::error_code ec;
  // For example, with /var/lib/quorvane/scm missing and /var/lib present, the walk stops at
  // /var/lib; the root path ends it because it is its own parent.
  while (!fs::exists(folder, ec) && folder.has_parent_path() && folder != folder.parent_path()) {
    folder = folder.parent_path();
  }
  return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

std::optional<TServiceStatus> QueryStatus(const std::string& name) {
  // An unregistered name gives nullopt; a registered service with no live process gives Stopped
  // with pid 0.
  if (!FindRegistration(name)) return std::nullopt;
  const TStatusRecord record = LiveStatus(name);
  return TServiceStatus{record.Current, record.Pid};
}

bool StartService(const std::string& name) {
  const auto reg = FindRegistration(name);
  // Only a service that reads as stopped is started, and that includes one whose recorded process
  // has died.
  if (!reg || !CanControl() || LiveStatus(name).Current != State::Stopped) return false;
  return SpawnService(name, reg->Program);
}

bool StopService(const std::string& name) {
  const auto reg = FindRegistration(name);
  return reg && SendControl(name, SIGTERM, reg->StopAllowed);
}

bool PauseService(const std::string& name) {
  const auto reg = FindRegistration(name);
  return reg && SendControl(name, SIGUSR1, reg->PauseAllowed);
}

bool ContinueService(const std::string& name) {
  const auto reg = FindRegistration(name);
  // Continue is governed by the same PauseAllowed flag as pause.
  return reg && SendControl(name, SIGUSR2, reg->PauseAllowed);
}

}  // namespace qv::scm
