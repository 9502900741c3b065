// Prints the systemd unit of the Debian package: the same text QuorvaneService INSTALL writes,
// for the program in /usr/lib/quorvane and the program folder /var/lib/quorvane.
//   QuorvanePackageUnit <program> <program folder>
#include <cstdlib>
#include <iostream>

#include "platform/ServiceControl.h"
#include "platform/SystemdUnit.h"
#include "service/ServiceRegistration.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "Usage: QuorvanePackageUnit <program> <program folder>\n";
    return 2;
  }
  ::unsetenv("QUORVANE_SCM_DIR");  // the system-wide control folder, as on the installed machine
  std::cout << qv::scm::SystemdUnitText(qv::ServiceRegistration(argv[1]), argv[2], qv::scm::Folder());
  return std::cout.flush() ? 0 : 1;
}
