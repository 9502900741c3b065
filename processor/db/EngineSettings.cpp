/*
 * Writes the installation's sort memory into a firebird.conf in the given folder and points the
 * embedded engine there through the FIREBIRD variable, unless that variable already names a root.
 */
#include "processor/db/EngineSettings.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/Files.h"
#include "platform/SystemError.h"

namespace qv::db {
namespace {

std::string ConfigurationText(const TEngineSettings& settings) {
  return "# Written by the service at every start from quorvane.conf; changes here are lost.\n"
         "TempCacheLimit = " +
         std::to_string(settings.SortMemoryBytes) + "\n";
}

// The system error's text is kept in the message, so the failure names both the file and its
// cause.
void WriteAtomically(const std::filesystem::path& file, const std::string& text) {
  try {
    os::ReplaceFile(file, text, 0644);
  } catch (const os::TSystemError& e) {
    throw std::runtime_error("cannot write " + file.string() + ": " + e.what());
  }
}

}  // namespace

void UseEngineSettings(const std::filesystem::path& folder, const TEngineSettings& settings) {
  // A FIREBIRD that is set and non-empty leaves the administrator's root and configuration as they
  // are, and nothing is written.
  if (const char* root = std::getenv("FIREBIRD"); root && *root) return;  // the administrator's own
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw std::runtime_error("cannot create " + folder.string() + ": " + ec.message());
  WriteAtomically(folder / "firebird.conf", ConfigurationText(settings));
  ::setenv("FIREBIRD", folder.c_str(), 1);
}

}  // namespace qv::db
