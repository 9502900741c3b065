/*
 * Performs durable file steps through raw POSIX calls and turns each failure into a TFileError
 * carrying errno. TFd owns one descriptor; CopyNewFile, SyncFile and SyncFolder open a file, fsync
 * it, then call Close, so a failed close also throws. Both renames change a folder entry and then
 * fsync that folder so the new name lasts through a crash. TTempFile clears its path at
 * construction and removes the file at destruction unless Keep was called.
 */
#include "processor/backup/FileOps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

namespace qv::backup {
namespace {

[[noreturn]] void ThrowErrno() { throw TFileError(errno); }

// An open descriptor, closed at destruction; Close() reports a failed close (a lost write).
class TFd {
 public:
  explicit TFd(int fd) : fd_(fd) {
    if (fd_ < 0) ThrowErrno();
  }
  ~TFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return fd_; }
  void Close() {
    // fd_ becomes -1 before close runs, so the destructor never closes this descriptor again, even
    // when close fails and throws.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) ThrowErrno();
  }

 private:
  int fd_;
};

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // write may accept fewer bytes than asked; the loop moves past what was written until size
    // reaches 0.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno();
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void SyncFolder(const std::filesystem::path& folder) {
  TFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (::fsync(dir.Get()) != 0) ThrowErrno();
  dir.Close();
}

std::filesystem::path FolderOf(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

}  // namespace

TFileError::TFileError(int error) : std::runtime_error(std::generic_category().message(error)), error_(error) {}

void CopyNewFile(const std::filesystem::path& source, const std::filesystem::path& target) {
  TFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (::fstat(in.Get(), &info) != 0) ThrowErrno();
  // O_EXCL makes an existing target, or a link there together with O_NOFOLLOW, fail with EEXIST.
  // The mode keeps only the source's read/write bits, and the umask may clear more of them.
  TFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, info.st_mode & 0666));
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in.Get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno();
    }
    if (n == 0) break;
    WriteAll(out.Get(), buffer.data(), static_cast<std::size_t>(n));
  }
  if (::fsync(out.Get()) != 0) ThrowErrno();
  out.Close();
}

void RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A hard link is made only when the name is free, in one step; then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) ThrowErrno();
  if (::unlink(from.c_str()) != 0) ThrowErrno();
  SyncFolder(FolderOf(to));
}

void RenameReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) ThrowErrno();
  SyncFolder(FolderOf(to));
}

void SyncFile(const std::filesystem::path& file) {
  TFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (::fsync(fd.Get()) != 0) ThrowErrno();
  fd.Close();
}

TTempFile::TTempFile(std::filesystem::path path) : path_(std::move(path)) { ::unlink(path_.c_str()); }

TTempFile::~TTempFile() {
  if (!keep_) ::unlink(path_.c_str());
}

}  // namespace qv::backup
