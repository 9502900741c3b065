/*
 * Finds the program folder: a non-empty QUORVANE_HOME made absolute, else the running program's
 * folder, else the current folder.
 */
#include "platform/ProgramFolder.h"

#include <cstdlib>
#include <system_error>

namespace qv {

std::filesystem::path ProgramFolder() {
  if (const char* home = std::getenv("QUORVANE_HOME"); home && *home) {
    return std::filesystem::absolute(home);
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return exe.parent_path();
}

}  // namespace qv
