// TRunMarker: whether the service's last run ended cleanly. A small file in the program folder
// ("service.running") is written, and flushed, before the service touches the database and
// removed once a clean stop has let the database go; found at the next start, it says the run
// before ended otherwise (killed, a power cut, a crash). The same in both database modes: the
// service's own end is what it tells.
#pragma once
#include <filesystem>
#include <string>

namespace qv {

class TRunMarker {
 public:
  explicit TRunMarker(std::filesystem::path programFolder);

  // Writes the marker; true when one was already there (the last run did not end cleanly).
  // Throws os::TSystemError when it cannot be written.
  bool Begin();
  // Removes the marker (a clean end); quietly, a marker left behind costs a validation only.
  void End();

  const std::filesystem::path& File() const { return file_; }

 private:
  std::filesystem::path file_;
  bool begun_ = false;
};

}  // namespace qv
