// The service's registration with the service control layer: the names and settings that
// QuorvaneService INSTALL registers, and that the Debian package's unit is made from.
#pragma once
#include <string>

#include "platform/ServiceControl.h"

namespace qv {

inline constexpr const char* kServiceName = "QuorvaneServer";
inline constexpr const char* kServiceDisplayName = "QuorvaneService";

// program: the absolute path of the service program file.
inline scm::TRegistration ServiceRegistration(const std::string& program) {
  scm::TRegistration reg;
  reg.Name = kServiceName;
  reg.DisplayName = kServiceDisplayName;
  reg.Program = program;
  return reg;
}

}  // namespace qv
