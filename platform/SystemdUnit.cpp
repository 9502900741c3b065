#include "platform/SystemdUnit.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace qv::scm {
namespace {

namespace fs = std::filesystem;

const fs::path kUnitFolder = "/etc/systemd/system";

std::string UnitName(const std::string& name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower + ".service";
}

// systemd reads '%' as a specifier and splits on blanks unless the word is quoted.
std::string QuotedExecPath(const std::string& program) {
  std::string out = "\"";
  for (char c : program) {
    if (c == '%') out += "%%";
    else if (c == '"' || c == '\\') out += std::string("\\") + c;
    else out += c;
  }
  return out + "\"";
}

}  // namespace

bool SystemdUnitsApply() {
  const char* own = std::getenv("QUORVANE_SCM_DIR");
  std::error_code ec;
  return !(own && *own) && fs::is_directory("/run/systemd/system", ec);
}

void WriteSystemdUnit(const Registration& reg) {
  if (!SystemdUnitsApply()) return;
  const fs::path unit = kUnitFolder / UnitName(reg.Name);
  {
    std::ofstream out(unit, std::ios::trunc);
    out << "[Unit]\n"
        << "Description=" << reg.DisplayName << "\n"
        << "After=network.target\n\n"
        << "[Service]\n"
        << "Type=simple\n"
        << "ExecStart=" << QuotedExecPath(reg.Program) << " RUN\n"
        << "KillSignal=SIGTERM\n"
        << "LimitNOFILE=65536\n"
        << "TimeoutStopSec=" << (reg.WaitHintMs / 1000 + 25) << "\n\n"
        << "[Install]\n"
        << "WantedBy=multi-user.target\n";
    if (!out) return;
  }
  if (reg.StartType != "automatic") return;
  std::error_code ec;
  const fs::path wants = kUnitFolder / "multi-user.target.wants";
  fs::create_directories(wants, ec);
  fs::remove(wants / UnitName(reg.Name), ec);
  fs::create_symlink(unit, wants / UnitName(reg.Name), ec);
}

void RemoveSystemdUnit(const std::string& name) {
  if (!SystemdUnitsApply()) return;
  std::error_code ec;
  fs::remove(kUnitFolder / "multi-user.target.wants" / UnitName(name), ec);
  fs::remove(kUnitFolder / UnitName(name), ec);
}

}  // namespace qv::scm
