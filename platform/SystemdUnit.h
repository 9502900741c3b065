// SystemdUnit: on machines that systemd runs, INSTALL also leaves a unit that starts
// "<program> RUN" at boot, and UNINSTALL removes it. Best effort: the service control layer's
// own records stay the one way to control the service, so a unit that cannot be written
// never fails the installation.
#pragma once
#include <string>

#include "platform/ServiceControl.h"

namespace qv::scm {

// True when systemd runs this machine and the control folder is the system-wide one
// (a private folder named by QUORVANE_SCM_DIR never touches the system's units).
bool SystemdUnitsApply();

void WriteSystemdUnit(const Registration& reg);  // never throws
void RemoveSystemdUnit(const std::string& name);  // never throws

}  // namespace qv::scm
