/*
 * Keeps the opened state of one named service, turns control-layer calls into plain results, and
 * explains failures in sentences for the service tab and the command-line controller. Open caches
 * the name, the manager check and the registration check. QueryStatus and Control test those
 * cached flags before calling the layer, and exceptions become nullopt or false. WhyFailed and
 * WhyUnknown query the layer again after the fact, run their checks in a fixed order and return
 * the message for the first check that matches.
 */
#include "desktop/ServiceHandles.h"

#include <exception>
#include <filesystem>

namespace qv::desktop {
namespace {

using qv::scm::State;

// The control layer reports failures by its results; anything thrown counts as a failure too.
template <typename F>
bool Guarded(F&& call) {
  try {
    return call();
  } catch (const std::exception&) {
    return false;
  }
}

// True only for an existing regular file with an execute bit for owner, group or others. A failed
// status lookup counts as not runnable, and a file with mode 0644 also gives false.
bool IsRunnableFile(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  return (status.permissions() & exec) != fs::perms::none;
}

std::string NoManager() {
  return "This user may not change the service control folder " + qv::scm::Folder() +
         " (start the desktop as the user who installed the service, or as root).";
}

std::string NotRegistered(const std::string& name) {
  return "The service " + name + " is not registered in the service control folder " + qv::scm::Folder() + ".";
}

// Why a stop, pause or continue was refused, from the state the service is in.
std::string WhyControlRefused(State state) {
  if (state == State::Stopped) return "The service is not running.";
  if (state == State::StartPending || state == State::StopPending) {
    return "The service is " + StateWord(state) + "; try again when it has finished.";
  }
  // An empty result means the state gives no reason, so the caller falls back to its own message.
  return {};
}

}  // namespace

std::string StateWord(State state) {
  switch (state) {
    case State::Stopped: return "stopped";
    case State::StartPending: return "starting";
    case State::StopPending: return "stopping";
    case State::Running: return "running";
    case State::ContinuePending: return "resuming";
    case State::PausePending: return "pausing";
    case State::Paused: return "paused";
  }
  // Reached only for a value outside the seven named states.
  return "in an unknown state";
}

bool TServiceHandles::Open(const std::string& serviceName) {
  serviceName_ = serviceName;
  scmOpen_ = Guarded([] { return qv::scm::CanControl(); });
  serviceOpen_ = scmOpen_ && Guarded([&] { return qv::scm::FindRegistration(serviceName).has_value(); });
  return serviceOpen_;
}

std::optional<qv::scm::TServiceStatus> TServiceHandles::QueryStatus() const {
  if (!serviceOpen_) return std::nullopt;
  try {
    return qv::scm::QueryStatus(serviceName_);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool TServiceHandles::Control(TControl control) const {
  if (!scmOpen_) return false;
  return Guarded([&] {
    switch (control) {
      case TControl::Start: return qv::scm::StartService(serviceName_);
      case TControl::Stop: return qv::scm::StopService(serviceName_);
      case TControl::Pause: return qv::scm::PauseService(serviceName_);
      case TControl::Continue: return qv::scm::ContinueService(serviceName_);
    }
    return false;
  });
}

std::string TServiceHandles::WhyFailed(TControl control) const {
  // The manager is checked again here as well as through the flag from Open, so permission lost
  // since Open still yields the manager message.
  if (!scmOpen_ || !Guarded([] { return qv::scm::CanControl(); })) return NoManager();
  std::optional<qv::scm::TRegistration> reg;
  std::optional<qv::scm::TServiceStatus> status;
  try {
    reg = qv::scm::FindRegistration(serviceName_);
    if (reg) status = qv::scm::QueryStatus(serviceName_);
  } catch (const std::exception& e) {
    // A message thrown by the layer is passed on unchanged as the reason.
    return e.what();
  }
  if (!reg || !status) return NotRegistered(serviceName_);
  if (control == TControl::Start) {
    // A start can only fail for a deeper reason when the service is stopped; in any other state
    // the reply is, for example, "The service is already running."
    if (status->Current != State::Stopped) return "The service is already " + StateWord(status->Current) + ".";
    if (!IsRunnableFile(reg->Program)) return "The service program " + reg->Program + " is missing or cannot be run.";
    return "The service program " + reg->Program + " could not be started.";
  }
  if (control == TControl::Stop && !reg->StopAllowed) return "The service does not accept stop requests.";
  // Start has already returned above, so this line covers pause and continue, and both need the
  // pause permission.
  if (control != TControl::Stop && !reg->PauseAllowed) return "The service does not accept pause requests.";
  if (std::string why = WhyControlRefused(status->Current); !why.empty()) return why;
  // Reached when registration, permission and state give no reason, for example a stop of a
  // running service whose stop is allowed.
  return "The service process " + std::to_string(status->Pid) +
         " could not be signalled (it may belong to another user).";
}

std::string TServiceHandles::WhyUnknown() const {
  std::error_code ec;
  // The folder's absence is checked first because it accounts for both the manager and the
  // registration failing.
  if (!std::filesystem::exists(qv::scm::Folder(), ec)) {
    return "No service is registered on this machine: the service control folder " + qv::scm::Folder() +
           " does not exist.";
  }
  if (!scmOpen_) return NoManager();
  if (!serviceOpen_) return NotRegistered(serviceName_);
  return "The state of the service cannot be read from the service control folder " + qv::scm::Folder() + ".";
}

}  // namespace qv::desktop
