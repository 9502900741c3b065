// Fuzz target: gc.xml reading (the service side), applied to a target that only records.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "service/Configuration.h"

namespace {

// Discards every setting and checks only binding ports: any port outside 1..65535 traps, so the
// fuzzer reports each input whose reading hands an invalid port to a binding.
struct TRecorder : qv::IConfigTarget {
  void SetLogDir(const std::string&) override {}
  void SetMaxConnections(std::int32_t) override {}
  void SetCertFile(const std::string&) override {}
  void SetKeyFile(const std::string&) override {}
  void SetManagementPassword(const std::string&) override {}
  void AddApplicationBinding(const std::string&, int port) override {
    if (port < 1 || port > 65535) __builtin_trap();
  }
  void AddManagementBinding(const std::string&, int port) override {
    if (port < 1 || port > 65535) __builtin_trap();
  }
};

// Built once per process and named after the process id, so fuzzing processes running side by side
// never share a gc.xml.
const std::filesystem::path& Folder() {
  static const std::filesystem::path folder = [] {
    auto f = std::filesystem::temp_directory_path() / ("qvfuzz-config-" + std::to_string(getpid()));
    std::filesystem::create_directories(f);
    return f;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = Folder() / "gc.xml";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  TRecorder target;
  try {
    qv::ApplyConfiguration(file, target, Folder());
  } catch (const std::runtime_error&) {
  }
  return 0;
}
