#include "processor/db/EngineSettings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qv::db {
namespace {

std::string ConfigurationText(const TEngineSettings& settings) {
  return "# Written by the service at every start from quorvane.conf; changes here are lost.\n"
         "TempCacheLimit = " +
         std::to_string(settings.SortMemoryBytes) + "\n";
}

void WriteAtomically(const std::filesystem::path& file, const std::string& text) {
  const std::filesystem::path aside = file.string() + ".new";
  {
    std::ofstream out(aside, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + aside.string() + ": " + std::strerror(errno));
  }
  std::error_code ec;
  std::filesystem::rename(aside, file, ec);
  if (ec) throw std::runtime_error("cannot write " + file.string() + ": " + ec.message());
}

}  // namespace

void UseEngineSettings(const std::filesystem::path& folder, const TEngineSettings& settings) {
  if (const char* root = std::getenv("FIREBIRD"); root && *root) return;  // the administrator's own
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw std::runtime_error("cannot create " + folder.string() + ": " + ec.message());
  WriteAtomically(folder / "firebird.conf", ConfigurationText(settings));
  ::setenv("FIREBIRD", folder.c_str(), 1);
}

}  // namespace qv::db
