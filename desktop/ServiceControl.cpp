/*
 * Wraps the service control layer for one named service. Open records the name, whether the
 * manager can be controlled and whether the service is registered, and the other methods check
 * those flags before calling the layer. Exceptions from the layer become false or nullopt, so no
 * std::exception leaves these methods.
 */
#include "desktop/ServiceControl.h"

#include <exception>

namespace qv::desktop {
namespace {

// The control layer reports failures by its results; anything thrown counts as a failure too.
template <typename F>
bool Guarded(F&& call) {
  try {
    return call();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool TServiceControl::Open(const std::string& serviceName) {
  serviceName_ = serviceName;
  scmOpen_ = Guarded([] { return qv::scm::CanControl(); });
  // The registration is looked up only when the manager check passed.
  serviceOpen_ = scmOpen_ && Guarded([&] { return qv::scm::FindRegistration(serviceName).has_value(); });
  return serviceOpen_;
}

std::optional<qv::scm::State> TServiceControl::QueryState() const {
  if (!serviceOpen_) return std::nullopt;
  try {
    const auto status = qv::scm::QueryStatus(serviceName_);
    if (!status) return std::nullopt;
    return status->Current;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool TServiceControl::Start() const {
  // Only the manager flag is checked here, not the service flag.
  return scmOpen_ && Guarded([&] { return qv::scm::StartService(serviceName_); });
}

bool TServiceControl::Stop() const {
  return scmOpen_ && Guarded([&] { return qv::scm::StopService(serviceName_); });
}

bool TServiceControl::Pause() const {
  return scmOpen_ && Guarded([&] { return qv::scm::PauseService(serviceName_); });
}

bool TServiceControl::Continue() const {
  return scmOpen_ && Guarded([&] { return qv::scm::ContinueService(serviceName_); });
}

}  // namespace qv::desktop
