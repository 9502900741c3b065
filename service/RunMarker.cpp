/*
 * Begin notes whether a marker survived the last run and writes this process's id; End removes the
 * marker only after a Begin that succeeded.
 */
#include "service/RunMarker.h"

#include <unistd.h>

#include <system_error>

#include "platform/Files.h"

namespace qv {

TRunMarker::TRunMarker(std::filesystem::path programFolder) : file_(std::move(programFolder) / "service.running") {}

bool TRunMarker::Begin() {
  std::error_code ec;
  // symlink_status counts a dangling link as found; an error reads as not found.
  const bool found = std::filesystem::exists(std::filesystem::symlink_status(file_, ec));
  os::ReplaceFile(file_, "pid " + std::to_string(::getpid()) + "\n", 0600);
  begun_ = true;
  return found;
}

void TRunMarker::End() {
  if (!begun_) return;
  std::error_code ec;
  std::filesystem::remove(file_, ec);  // see the header: left behind, it costs one validation
  begun_ = false;
}

}  // namespace qv
