// Fuzz target: users.xml reading.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "service/UsersFile.h"

// The path is built once per process and named with its id, so processes running side by side
// write different files; each input overwrites it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("qvfuzz-users-" + std::to_string(getpid()) + ".xml");
  {
    // The block closes the stream, flushing the bytes, before LoadUsers reads the file.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // Only runtime_error counts as refusing an input; any other exception escapes to the fuzzer.
  try {
    qv::LoadUsers(file, [](const std::string&, qv::TUserEntry) {}, [](const std::string&) {});
  } catch (const std::runtime_error&) {
  }
  return 0;
}
