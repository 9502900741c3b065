// SystemdUnit: the systemd unit that runs the service at boot, as the system user "quorvane" in a
// sandbox that may write only the program folder (and the control folder). One text serves both
// QuorvaneService INSTALL, which writes it to /etc/systemd/system on machines that systemd runs,
// and the Debian package, which ships it in /lib/systemd/system. Writing it is best effort: the
// service control layer's own records stay the one way to control the service, so a unit that
// cannot be written never fails the installation, and a unit the package installed is left to
// the package.
#pragma once
#include <filesystem>
#include <string>

#include "platform/ServiceControl.h"

namespace qv::scm {

inline constexpr const char* kServiceUser = "quorvane";

// True when systemd runs this machine and the control folder is the system-wide one
// (a private folder named by QUORVANE_SCM_DIR never touches the system's units).
bool SystemdUnitsApply();

// "QuorvaneServer" -> "quorvaneserver.service".
std::string SystemdUnitName(const std::string& serviceName);

// The unit for reg: "<reg.Program> RUN" with QUORVANE_HOME=programFolder, writing only
// programFolder and controlFolder (the control layer's folder, where the service publishes its
// state).
std::string SystemdUnitText(const TRegistration& reg, const std::filesystem::path& programFolder,
                            const std::filesystem::path& controlFolder);

void WriteSystemdUnit(const TRegistration& reg);  // never throws
void RemoveSystemdUnit(const std::string& name);  // never throws

}  // namespace qv::scm
