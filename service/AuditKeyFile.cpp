/*
 * Reads the audit key file or makes it once. ReadKey returns nullopt only for a missing file and
 * throws for one that cannot be opened or holds no key. LoadOrMakeAuditKey writes a new key under
 * a per-process temporary name and moves it into place only where the name is still free.
 */
#include "service/AuditKeyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>

#include "platform/FileDescriptor.h"
#include "platform/Files.h"
#include "platform/SystemError.h"
#include "processor/audit/ChainKey.h"

namespace qv {
namespace {

constexpr std::size_t kLongestKeyFile = 1024;

std::optional<std::string> ReadKey(const std::filesystem::path& file) {
  // A symbolic link fails to open with an error other than ENOENT, so it throws instead of leading
  // to a new key.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::runtime_error("Cannot read the audit key " + file.string() + ": " + os::TSystemError(errno).what());
  }
  const os::TFileDescriptor owner(fd);
  // At most 1024 bytes are read and passed to KeyFromFileText.
  std::string text(kLongestKeyFile, '\0');
  text.resize(os::ReadUpTo(fd, text.data(), text.size()));
  const auto bytes = audit::KeyFromFileText(text);
  if (!bytes) throw std::runtime_error("The audit key " + file.string() + " holds no key (64 hexadecimal digits)");
  return bytes;
}

// A key made by root (a service started by hand, setup run as root) belongs to the owner of its
// folder, the account the service goes on as.
void GiveToFolderOwner(const std::filesystem::path& file) {
  struct stat folder {};
  // Ownership changes only when running as root and the folder's owner is not root. A failed stat
  // leaves the file as it is.
  if (::geteuid() != 0 || ::stat(os::FolderOf(file).c_str(), &folder) != 0 || folder.st_uid == 0) return;
  if (::chown(file.c_str(), folder.st_uid, folder.st_gid) != 0) {
    throw std::runtime_error("Cannot give the audit key " + file.string() + " to its folder's owner: " +
                             os::TSystemError(errno).what());
  }
}

}  // namespace

TAuditKeyFile LoadOrMakeAuditKey(const std::filesystem::path& file) {
  if (auto bytes = ReadKey(file)) return {std::move(*bytes), false};
  const std::string bytes = audit::NewChainKeyBytes();
  // The process id in the name keeps two processes from writing the same temporary file.
  os::TTempFile temp(file.string() + ".new" + std::to_string(::getpid()));
  os::ReplaceFile(temp.Path(), audit::KeyFileText(bytes), 0600);
  try {
    os::RenameNoReplace(temp.Path(), file);
  } catch (const os::TSystemError& e) {
    if (e.Error() != EEXIST) throw;
    // Another process put its key in place first, so that key is returned with Created false and
    // both end up with one key.
    if (auto theirs = ReadKey(file)) return {std::move(*theirs), false};
    throw;
  }
  temp.Keep();
  GiveToFolderOwner(file);
  return {bytes, true};
}

}  // namespace qv
