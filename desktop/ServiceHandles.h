// ServiceHandles: the desktop's side of the service control layer (platform/ServiceControl.h).
// It stands for the manager handle and the service handle of the service tab: both are "opened"
// once, and every control call fails while the manager could not be opened. After a failed call,
// or when the state cannot be read, it tells why as far as the control layer lets it be seen.
// Plain C++ (no Qt), so that the command-line controller shares it.
#pragma once
#include <optional>
#include <string>

#include "platform/ServiceControl.h"

namespace qv::desktop {

enum class TControl { Start, Stop, Pause, Continue };

class TServiceHandles {
 public:
  // OpenServiceControl's first two steps: the manager with all access, then the service.
  // False when either fails; the state then reads as unknown for good.
  bool Open(const std::string& serviceName);
  bool ScmOpen() const { return scmOpen_; }
  bool ServiceOpen() const { return serviceOpen_; }
  const std::string& ServiceName() const { return serviceName_; }

  // The service's current state and process; nullopt when the service is not open or the query fails.
  std::optional<qv::scm::TServiceStatus> QueryStatus() const;

  // Fails when the manager is not open or the call itself fails.
  bool Control(TControl control) const;

  // Why Control(control) failed, in one or two sentences.
  std::string WhyFailed(TControl control) const;
  // Why the state cannot be read (the service tab then shows the unknown state).
  std::string WhyUnknown() const;

 private:
  std::string serviceName_;
  bool scmOpen_ = false;
  bool serviceOpen_ = false;
};

// "running", "paused", ...: a state in words.
std::string StateWord(qv::scm::State state);

}  // namespace qv::desktop
