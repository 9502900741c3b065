#include "service/BackupCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/Files.h"
#include "platform/SystemError.h"
#include "processor/backup/BackupFiles.h"

namespace qv {
namespace {

class TReader {
 public:
  explicit TReader(const std::filesystem::path& file) : fd_(os::TFileDescriptor::Open(file, O_RDONLY)) {}

  // The next chunk of up to buffer.size() bytes; fewer only at the end of the file.
  std::size_t Read(std::vector<char>& buffer) { return os::ReadUpTo(fd_.Get(), buffer.data(), buffer.size()); }
  // Drops the file's cached pages, so what is read next comes from the storage.
  void DropCache() { ::posix_fadvise(fd_.Get(), 0, 0, POSIX_FADV_DONTNEED); }

 private:
  os::TFileDescriptor fd_;
};

void RequireSameContent(const std::filesystem::path& original, const std::filesystem::path& copy) {
  TReader a(original);
  TReader b(copy);
  b.DropCache();
  std::vector<char> bufferA(1 << 20), bufferB(1 << 20);
  for (;;) {
    const std::size_t n = a.Read(bufferA);
    const std::size_t m = b.Read(bufferB);
    if (n != m || std::memcmp(bufferA.data(), bufferB.data(), n) != 0) {
      throw std::runtime_error("the copy read back differs from the backup");
    }
    if (n < bufferA.size()) return;
  }
}

}  // namespace

void CopyVerified(const std::filesystem::path& backup, const std::filesystem::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) os::ThrowLastError();
  if (!S_ISDIR(info.st_mode)) throw os::TSystemError(ENOTDIR);
  const std::string name = backup.filename().string();
  const std::filesystem::path target = folder / name;
  if (::lstat(target.c_str(), &info) == 0) throw os::TSystemError(EEXIST);

  os::TTempFile copy(folder / backup::TemporaryName(name));
  os::CopyNewFile(backup, copy.Path());
  RequireSameContent(backup, copy.Path());
  // Only this service writes here and the name was free: a plain rename, which every file
  // system of a share supports.
  os::RenameReplace(copy.Path(), target);
  copy.Keep();
}

}  // namespace qv
