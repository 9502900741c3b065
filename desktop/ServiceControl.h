// ServiceControl: the desktop's side of the service control layer (platform/ServiceControl.h).
// It stands for the manager handle and the service handle of the service tab: both are "opened"
// once, and every control call fails while the manager could not be opened.
#pragma once
#include <optional>
#include <string>

#include "platform/ServiceControl.h"

namespace qv::desktop {

class TServiceControl {
 public:
  // OpenServiceControl's first two steps: the manager with all access, then the service.
  // False when either fails; the state then reads as unknown for good.
  bool Open(const std::string& serviceName);
  bool ScmOpen() const { return scmOpen_; }
  bool ServiceOpen() const { return serviceOpen_; }
  const std::string& ServiceName() const { return serviceName_; }

  // The service's current state; nullopt when the service is not open or the query fails.
  std::optional<qv::scm::State> QueryState() const;

  // Each fails when the manager is not open or the call itself fails.
  bool Start() const;
  bool Stop() const;
  bool Pause() const;
  bool Continue() const;

 private:
  std::string serviceName_;
  bool scmOpen_ = false;
  bool serviceOpen_ = false;
};

}  // namespace qv::desktop
