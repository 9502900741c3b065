/*
 * Picks the account the service runs as and moves the process onto it. ServiceAccountOf takes the
 * program folder's owner, or quorvane.conf's owner when root owns the folder. HandOverFiles, run
 * as root, gives that account the root-owned entries the service writes to, gathering problems as
 * text. BecomeServiceAccount then switches every user and group id, keeping only the right to bind
 * low ports, which DropBindRight clears.
 */
#include "platform/ServiceAccount.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/SystemError.h"

namespace qv::os {
namespace {

constexpr gid_t kNoGroup = 65534;

// The user's own group and name from the user database; the file's group (never root's) without one.
TServiceAccount AccountOf(uid_t uid, gid_t fileGroup) {
  // The file's group is used unless it is root's, then kNoGroup. A user database entry replaces
  // group and name; when the lookup fails the name stays empty.
  TServiceAccount account{uid, fileGroup != 0 ? fileGroup : kNoGroup, {}};
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    account.Gid = found->pw_gid;
    account.Name = found->pw_name;
  }
  return account;
}

// The capability sets of this thread: permitted and effective both mask, inheritable none.
void SetCapabilities(std::uint32_t mask) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 takes two entries, capabilities 0 to 31 first; the sets are read back and any
  // difference throws EPERM.
  __user_cap_data_struct data[2] = {{mask, mask, 0}, {0, 0, 0}};
  if (::syscall(SYS_capset, &header, data) != 0) ThrowLastError();
  __user_cap_data_struct now[2] = {};
  if (::syscall(SYS_capget, &header, now) != 0) ThrowLastError();
  if (now[0].permitted != mask || now[0].effective != mask || now[1].permitted != 0 || now[1].effective != 0) {
    throw TSystemError(EPERM);
  }
}

// One entry under dir handed to account when root owns it: opened without following a link, a
// folder or a file with one name only.
class THandOver {
 public:
  explicit THandOver(const TServiceAccount& account) : account_(account) {}

  // Returns the entry's descriptor (invalid when it is missing or was not handed over).
  TFileDescriptor Entry(int dir, const std::string& shown, const char* name) {
    // O_NOFOLLOW makes a link fail (noted), O_NONBLOCK keeps a FIFO from blocking the open; fstat
    // and fchown use this descriptor, so they act on what was opened.
    const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      if (errno != ENOENT) Note(shown, std::generic_category().message(errno));
      return TFileDescriptor();
    }
    TFileDescriptor entry(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      Note(shown, std::generic_category().message(errno));
      return TFileDescriptor();
    }
    const bool folder = S_ISDIR(info.st_mode);
    // A plain file with a second name is skipped, since its new owner would hold it under every
    // name.
    if (!folder && !(S_ISREG(info.st_mode) && info.st_nlink == 1)) {
      if (info.st_uid == 0) Note(shown, "not a plain file");
      return TFileDescriptor();
    }
    if (info.st_uid == 0 && ::fchown(fd, account_.Uid, account_.Gid) != 0) {
      Note(shown, std::generic_category().message(errno));
    }
    return entry;
  }

  // Every plain file directly in the folder.
  void Files(int folder, const std::string& shown) {
    // fdopendir takes over the descriptor and closedir closes it, so a duplicate is listed and the
    // caller's stays open.
    const int listed = ::dup(folder);
    if (listed < 0) return;
    DIR* dir = ::fdopendir(listed);
    if (!dir) {
      ::close(listed);
      return;
    }
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") Entry(folder, shown + "/" + name, name.c_str());
    }
    ::closedir(dir);
  }

  const std::string& Problems() const { return problems_; }

 private:
  void Note(const std::string& shown, const std::string& why) { problems_ += shown + ": " + why + "\n"; }

  const TServiceAccount& account_;
  std::string problems_;
};

}  // namespace

bool RunningAsRoot() { return ::getuid() == 0 || ::geteuid() == 0; }

std::optional<TServiceAccount> ServiceAccountOf(const std::filesystem::path& programFolder) {
  struct stat folder {};
  if (::stat(programFolder.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return std::nullopt;
  if (folder.st_uid != 0) return AccountOf(folder.st_uid, folder.st_gid);
  struct stat settings {};
  const auto file = programFolder / "quorvane.conf";
  if (::lstat(file.c_str(), &settings) != 0 || !S_ISREG(settings.st_mode) || settings.st_uid == 0) return std::nullopt;
  return AccountOf(settings.st_uid, settings.st_gid);
}

std::string HandOverFiles(const std::filesystem::path& programFolder, const TServiceAccount& account) {
  const int root = ::open(programFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return programFolder.string() + ": " + std::generic_category().message(errno) + "\n";
  const TFileDescriptor folder(root);
  THandOver hand(account);
  // Nested entries open through their parent's descriptor, so a folder is handed over first and
  // its contents are reached without following links.
  if (const TFileDescriptor logs = hand.Entry(root, "logs", "logs"); logs.Valid()) {
    hand.Entry(logs.Get(), "logs/main.log", "main.log");
  }
  if (const TFileDescriptor engine = hand.Entry(root, "engine", "engine"); engine.Valid()) {
    hand.Files(engine.Get(), "engine");
  }
  if (const TFileDescriptor database = hand.Entry(root, "database", "database"); database.Valid()) {
    hand.Entry(database.Get(), "database/QUORVANE", "QUORVANE");
    hand.Entry(database.Get(), "database/scheduled-backups", "scheduled-backups");
    if (const TFileDescriptor backups = hand.Entry(database.Get(), "database/backups", "backups"); backups.Valid()) {
      hand.Files(backups.Get(), "database/backups");
    }
  }
  return hand.Problems();
}

void BecomeServiceAccount(const TServiceAccount& account) {
  if (account.Uid == 0) throw TSystemError(EINVAL);
  // KEEPCAPS keeps permitted capabilities across leaving uid 0; groups and group ids are set
  // before setresuid, while still root.
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) ThrowLastError();
  if (!account.Name.empty() ? ::initgroups(account.Name.c_str(), account.Gid) != 0
                            : ::setgroups(1, &account.Gid) != 0) {
    ThrowLastError();
  }
  if (::setresgid(account.Gid, account.Gid, account.Gid) != 0) ThrowLastError();
  if (::setresuid(account.Uid, account.Uid, account.Uid) != 0) ThrowLastError();
  if (::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) ThrowLastError();
  // The switch cleared the effective set, so the bind right alone is raised again.
  SetCapabilities(1u << CAP_NET_BIND_SERVICE);

  uid_t ru = 0, eu = 0, su = 0;
  gid_t rg = 0, eg = 0, sg = 0;
  if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0) ThrowLastError();
  if (ru != account.Uid || eu != account.Uid || su != account.Uid || rg != account.Gid || eg != account.Gid ||
      sg != account.Gid) {
    throw TSystemError(EPERM);
  }
  // Either call succeeding means root could come back, so it is refused.
  if (::setuid(0) == 0 || ::seteuid(0) == 0) throw TSystemError(EPERM);  // root came back
}

void DropBindRight() { SetCapabilities(0); }

}  // namespace qv::os
