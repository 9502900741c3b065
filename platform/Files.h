// Whole-file steps on the file system, each durable when it returns: a file replaced in one step
// (readers see the old or the new content, never a mix, also after a power cut), text appended,
// a whole-file copy to a new name, a rename that never replaces and one that does, a file or a
// folder flushed to disk; and a temporary name removed unless kept. Failures raise TSystemError,
// whose message is the system's own description (e.g. "File exists").
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace qv::os {

// Writes content to a new file beside file (same folder), flushes it, renames it over file and
// flushes the folder. The file ends with exactly the given mode. On failure file is untouched
// and the new file is removed.
void ReplaceFile(const std::filesystem::path& file, std::string_view content, mode_t mode);

// Appends text at the end of file (created with mode when missing) through an O_APPEND
// descriptor, so every write lands at the end whoever else appends.
void AppendToFile(const std::filesystem::path& file, std::string_view text, mode_t mode = 0644);
// The same, whole or not at all: when the write fails part-way (a full disk), the file is cut back
// to where it ended, so no torn piece of text stays for the next append to follow.
void AppendWholeToFile(const std::filesystem::path& file, std::string_view text, mode_t mode = 0644);

// Copies source to a new file target (which must not exist; a link there is not followed),
// readable and writable by its owner only (0600, whatever the umask), and flushes it to disk.
void CopyNewFile(const std::filesystem::path& source, const std::filesystem::path& target);

// Gives from the name to; fails with "File exists" when to exists. from must be a new name for
// the same file system (both in one folder). Flushes the folder.
void RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Puts from in place of to in one step (readers see the old or the new file, never a mix) and
// flushes the folder.
void RenameReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a file that was written by someone else (e.g. a tool run on it).
void SyncFile(const std::filesystem::path& file);
// Flushes a folder, so that names made, renamed or removed in it last.
void SyncFolder(const std::filesystem::path& folder);
// The folder a file name is in ("." for a bare name).
std::filesystem::path FolderOf(const std::filesystem::path& file);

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

}  // namespace qv::os
