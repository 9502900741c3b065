// The embedded engine's own settings for this process. The engine reads them once, from
// firebird.conf in its root folder, when it first starts; the service keeps that file in a folder
// of its program folder and points the engine there, so the engine's memory for sorting comes
// from the installation settings instead of the engine's default (64 MiB per sort cache), and
// what a large report sorts beyond it goes to temporary files.
#pragma once
#include <cstddef>
#include <filesystem>

namespace qv::db {

struct TEngineSettings {
  std::size_t SortMemoryBytes = 8 * 1024 * 1024;
};

// Writes <folder>/firebird.conf (replacing it atomically) and makes <folder> the engine's root
// for this process, unless the FIREBIRD environment variable already names one. Must run before
// the first attachment and while the process has a single thread. Throws std::runtime_error when
// the file cannot be written.
void UseEngineSettings(const std::filesystem::path& folder, const TEngineSettings& settings);

}  // namespace qv::db
