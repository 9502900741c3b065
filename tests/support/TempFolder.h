// TTempFolder: a fresh folder under the system's temporary folder, removed with everything in it
// when the object ends. Tests build their program folders in one.
#pragma once
#include <filesystem>
#include <string>

namespace qv::test {

class TTempFolder {
 public:
  explicit TTempFolder(const std::string& prefix = "qvtest");
  ~TTempFolder();
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whole file content ("" when missing) and a whole-file writer.
std::string ReadFile(const std::filesystem::path& file);
void WriteFile(const std::filesystem::path& file, const std::string& content);

}  // namespace qv::test
