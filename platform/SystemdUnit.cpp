/*
 * Produces the systemd unit text for a registration and installs or removes it under
 * /etc/systemd/system, alongside the control layer's own records. Both installation paths first
 * ask SystemdUnitsApply and PackageOwnsUnit, so a private control folder, or a unit shipped in a
 * package folder, leaves the system untouched. The unit runs "<program> RUN" as the service user
 * under the hardening settings below, with only the program folder and the control folder
 * writable. Automatic registrations also get a link in multi-user.target.wants, and every failure
 * is swallowed.
 */
#include "platform/SystemdUnit.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/ProgramFolder.h"

namespace qv::scm {
namespace {

namespace fs = std::filesystem;

const fs::path kUnitFolder = "/etc/systemd/system";
// Where packages put their units; a unit of that name there belongs to the package.
const fs::path kPackageUnitFolders[] = {"/lib/systemd/system", "/usr/lib/systemd/system"};

// systemd reads '%' as a specifier and splits on blanks unless the word is quoted.
std::string Quoted(const std::string& text) {
  // For example, the text 50%"a becomes "50%%\"a", so a path with blanks, quotes or '%' reaches
  // systemd as one literal word.
  std::string out = "\"";
  for (char c : text) {
    if (c == '%') out += "%%";
    else if (c == '"' || c == '\\') out += std::string("\\") + c;
    else out += c;
  }
  return out + "\"";
}

// A lexical test on whole path elements: /opt/q/scm is inside /opt/q/ (the outer path's empty last
// element is skipped) and /opt/q counts as inside itself, but /opt/qx is not, and neither is /opt,
// which runs out first.
bool Inside(const fs::path& inner, const fs::path& outer) {
  const fs::path a = inner.lexically_normal();
  const fs::path b = outer.lexically_normal();
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;  // a trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

bool PackageOwnsUnit(const std::string& name) {
  std::error_code ec;
  for (const fs::path& folder : kPackageUnitFolders) {
    // An error from exists counts as absence, so an unreadable package folder does not stop the
    // unit from being written.
    if (fs::exists(folder / SystemdUnitName(name), ec)) return true;
  }
  return false;
}

// The sandbox: the service binds the privileged ports as an ordinary user and writes nothing but
// its folders; everything it does not use is closed. The resource calls stay open: the service
// lowers the priority of one io thread and raises its descriptor soft limit (without privileges
// neither can go further than that).
const char* const kHardening =
    "UMask=0077\n"
    "LimitNOFILE=65536\n"
    "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
    "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
    "NoNewPrivileges=yes\n"
    "ProtectSystem=strict\n"
    "ProtectHome=yes\n"
    "PrivateTmp=yes\n"
    "PrivateDevices=yes\n"
    "PrivateMounts=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "ProtectProc=invisible\n"
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "RemoveIPC=yes\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged\n"
    "SystemCallErrorNumber=EPERM\n";

}  // namespace

bool SystemdUnitsApply() {
  // Any non-empty QUORVANE_SCM_DIR turns units off, even one naming the default folder.
  const char* own = std::getenv("QUORVANE_SCM_DIR");
  std::error_code ec;
  return !(own && *own) && fs::is_directory("/run/systemd/system", ec);
}

std::string SystemdUnitName(const std::string& serviceName) {
  std::string lower;
  // Only ASCII capitals are lowered, so "Web_Svc-2" becomes "web_svc-2.service".
  for (char c : serviceName) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower + ".service";
}

std::string SystemdUnitText(const TRegistration& reg, const fs::path& programFolder, const fs::path& controlFolder) {
  const fs::path home = fs::absolute(programFolder).lexically_normal();
  const fs::path control = fs::absolute(controlFolder).lexically_normal();
  // The control folder is added only when it lies outside the program folder, so the same tree is
  // never listed twice.
  std::string writable = Quoted(home.string());
  if (!Inside(control, home)) writable += " " + Quoted(control.string());

  std::ostringstream unit;
  unit << "[Unit]\n"
       << "Description=" << reg.DisplayName << "\n"
       << "After=network.target\n\n"
       << "[Service]\n"
       << "Type=simple\n"
       << "User=" << kServiceUser << "\n"
       << "Group=" << kServiceUser << "\n"
       << "Environment=" << Quoted("QUORVANE_HOME=" + home.string()) << "\n"
       << "ExecStart=" << Quoted(reg.Program) << " RUN\n"
       << "KillSignal=SIGTERM\n"
       << "TimeoutStopSec=" << (reg.WaitHintMs / 1000 + 25) << "\n"
       << "Restart=on-failure\n"
       << kHardening
       << "ReadWritePaths=" << writable << "\n\n"
       << "[Install]\n"
       << "WantedBy=multi-user.target\n";
  return unit.str();
}

void WriteSystemdUnit(const TRegistration& reg) {
  // A package unit of the same name takes precedence, so its file and links are left alone.
  if (!SystemdUnitsApply() || PackageOwnsUnit(reg.Name)) return;
  const std::string name = SystemdUnitName(reg.Name);
  const fs::path unit = kUnitFolder / name;
  try {
    std::ofstream out(unit, std::ios::trunc);
    out << SystemdUnitText(reg, ProgramFolder(), Folder());
    // A failed write or flush ends here quietly, before any boot link is made.
    if (!out.flush()) return;
  } catch (const std::exception&) {
    return;
  }
  // Only automatic registrations start at boot; the others get the unit file alone.
  if (reg.StartType != "automatic") return;
  std::error_code ec;
  const fs::path wants = kUnitFolder / "multi-user.target.wants";
  fs::create_directories(wants, ec);
  // An old link is removed first because create_symlink fails on an existing name; all errors go
  // to ec and are ignored.
  fs::remove(wants / name, ec);
  fs::create_symlink(unit, wants / name, ec);
}

void RemoveSystemdUnit(const std::string& name) {
  if (!SystemdUnitsApply() || PackageOwnsUnit(name)) return;
  std::error_code ec;
  // The boot link is removed before the unit it points to.
  fs::remove(kUnitFolder / "multi-user.target.wants" / SystemdUnitName(name), ec);
  fs::remove(kUnitFolder / SystemdUnitName(name), ec);
}

}  // namespace qv::scm
