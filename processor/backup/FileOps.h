// File steps of backups and restores: whole-file copies that are flushed to disk, a rename that
// never replaces, a rename that replaces atomically, and a temporary file removed unless kept.
// Failures raise TFileError, whose message is the system's own description (e.g. "File exists").
#pragma once
#include <filesystem>
#include <stdexcept>

namespace qv::backup {

class TFileError : public std::runtime_error {
 public:
  explicit TFileError(int error);
  int Error() const { return error_; }

 private:
  int error_;
};

// Copies source to a new file target (which must not exist; a link there is not followed),
// with the source's permission bits, and flushes it to disk.
void CopyNewFile(const std::filesystem::path& source, const std::filesystem::path& target);

// Gives from the name to; fails with "File exists" when to exists. from must be a new name for
// the same file system (both in one folder). Flushes the folder.
void RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Puts from in place of to in one step (readers see the old or the new file, never a mix) and
// flushes the folder.
void RenameReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a file that was written by someone else (e.g. a tool run on it).
void SyncFile(const std::filesystem::path& file);

// A temporary file name: whatever is there is removed at construction and at destruction,
// unless Keep() was called (the file has been renamed to its final name).
class TTempFile {
 public:
  explicit TTempFile(std::filesystem::path path);
  ~TTempFile();
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  void Keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

}  // namespace qv::backup
