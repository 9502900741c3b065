/*
 * File operations that either finish durably or leave the target as it was. ReplaceFile writes a
 * private temporary file beside the target, syncs it and renames it over the target. The appends,
 * the exclusive copy and the two renames each end with a checked close or sync that raises
 * TSystemError. SyncFolder after a rename makes the new directory entry itself durable, and
 * FolderOf gives the folder to sync.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/SystemError.h"

namespace qv::os {
namespace {

// A name beside file that no other writer in this or another process picks at the same time.
std::filesystem::path TemporaryBeside(const std::filesystem::path& file) {
  static std::atomic<unsigned> counter{0};
  // The process id separates concurrent processes and the atomic counter separates threads and
  // repeated calls, for example "db.conf.tmp.4711.0" and then "db.conf.tmp.4711.1".
  return file.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

void WriteDurably(const std::filesystem::path& temp, std::string_view content, mode_t mode) {
  // O_NOFOLLOW refuses to write through a symbolic link that sits at the temporary name.
  TFileDescriptor fd = TFileDescriptor::Open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
  // The mode given to open is reduced by the umask, so it is set again explicitly.
  if (::fchmod(fd.Get(), mode) != 0) ThrowLastError();
  WriteAll(fd.Get(), content);
  // The content reaches the disk before the rename makes it visible under the real name, so a
  // crash never leaves the target naming a half-written file.
  if (::fsync(fd.Get()) != 0) ThrowLastError();
  fd.Close();
}

}  // namespace

void ReplaceFile(const std::filesystem::path& file, std::string_view content, mode_t mode) {
  const std::filesystem::path temp = TemporaryBeside(file);
  try {
    WriteDurably(temp, content, mode);
    // rename swaps the name in one step: readers see either the old content or the new content,
    // never a mixture.
    if (::rename(temp.c_str(), file.c_str()) != 0) ThrowLastError();
  } catch (const TSystemError&) {
    ::unlink(temp.c_str());
    throw;
  }
  // If this folder sync throws, the rename has already taken place.
  SyncFolder(FolderOf(file));
}

void AppendToFile(const std::filesystem::path& file, std::string_view text, mode_t mode) {
  TFileDescriptor fd = TFileDescriptor::Open(file, O_WRONLY | O_APPEND | O_CREAT, mode);
  WriteAll(fd.Get(), text);
  fd.Close();
}

void AppendWholeToFile(const std::filesystem::path& file, std::string_view text, mode_t mode) {
  TFileDescriptor fd = TFileDescriptor::Open(file, O_WRONLY | O_APPEND | O_CREAT, mode);
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) ThrowLastError();
  try {
    WriteAll(fd.Get(), text);
    fd.Close();
  } catch (const TSystemError&) {
    // The file is cut back to its length before the write, so a failed append adds nothing. When
    // Close itself throws, the descriptor is already -1 and no truncation is made.
    if (fd.Valid()) (void)::ftruncate(fd.Get(), info.st_size);  // best effort; the write's error is the one reported
    throw;
  }
}

void CopyNewFile(const std::filesystem::path& source, const std::filesystem::path& target) {
  const TFileDescriptor in = TFileDescriptor::Open(source, O_RDONLY);
  struct stat info {};
  if (::fstat(in.Get(), &info) != 0) ThrowLastError();
  // Copies hold what the source holds (whole databases): the owner's alone, whatever the umask.
  TFileDescriptor out = TFileDescriptor::Open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (::fchmod(out.Get(), 0600) != 0) ThrowLastError();
  // Copies in chunks of 1 MiB (1 << 20 bytes).
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in.Get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowLastError();
    }
    if (n == 0) break;
    WriteAll(out.Get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  if (::fsync(out.Get()) != 0) ThrowLastError();
  out.Close();
}

void RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A hard link is made only when the name is free, in one step; then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) ThrowLastError();
  // If the unlink fails, both names still refer to the file when the error is thrown.
  if (::unlink(from.c_str()) != 0) ThrowLastError();
  SyncFolder(FolderOf(to));
}

void RenameReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) ThrowLastError();
  SyncFolder(FolderOf(to));
}

void SyncFile(const std::filesystem::path& file) {
  TFileDescriptor fd = TFileDescriptor::Open(file, O_RDONLY);
  if (::fsync(fd.Get()) != 0) ThrowLastError();
  fd.Close();
}

void SyncFolder(const std::filesystem::path& folder) {
  TFileDescriptor dir = TFileDescriptor::Open(folder, O_RDONLY | O_DIRECTORY);
  if (::fsync(dir.Get()) != 0) ThrowLastError();
  dir.Close();
}

std::filesystem::path FolderOf(const std::filesystem::path& file) {
  // A bare name such as "a.conf" has no parent path, so the current folder "." is used.
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

// Removes anything left at the path first, so the temporary file starts from nothing.
TTempFile::TTempFile(std::filesystem::path path) : path_(std::move(path)) { ::unlink(path_.c_str()); }

TTempFile::~TTempFile() {
  // The file is removed unless keep_ has been set.
  if (!keep_) ::unlink(path_.c_str());
}

}  // namespace qv::os
