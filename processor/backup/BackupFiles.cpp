/*
 * Names, recognizes and lists the files of the backups folder. Backup names come from the local
 * time given by BackupClock, whose test override is shared under one mutex. A backup still being
 * written gets the "." and ".partial" wrapping of TemporaryName, and both IsPlainBackupName and
 * ListBackups skip such names. KindOfBackup sorts a file by its first three bytes. ListBackups
 * pairs each regular file's name with its modification time, formatted by LocalTimestamp.
 */
#include "processor/backup/BackupFiles.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>

#include "platform/SystemError.h"

namespace qv::backup {
namespace {

constexpr std::string_view kTemporaryPrefix = ".";
constexpr std::string_view kTemporarySuffix = ".partial";

// Guards clockOverride. BackupClock calls the override while holding this non-recursive mutex, so
// an override must not call SetBackupClock or BackupClock itself, or the thread blocks.
std::mutex clockLock;
std::function<std::time_t()> clockOverride;

struct TDirCloser {
  // Deleter for unique_ptr, so the directory is closed on every way out of ListBackups, including
  // a throw.
  void operator()(DIR* d) const { ::closedir(d); }
};

// A drive designation ("C:"): on this system an ordinary name, but never one a client means as such.
bool StartsWithDrive(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]));
}

}  // namespace

std::filesystem::path BackupsFolder(const std::filesystem::path& databaseFile) {
  return databaseFile.parent_path() / "backups";
}

void EnsureBackupsFolder(const std::filesystem::path& folder) { ::mkdir(folder.c_str(), 0755); }

std::string BackupName(const std::tm& local) {
  char buf[80];
  // tm_mon counts from 0 and tm_year from 1900, hence the +1 and +1900; hour 9, minute 7 and
  // second 3 come out as "9.7.3", with no padding.
  std::snprintf(buf, sizeof buf, "%d-%d-%d %d.%d.%d", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900,
                local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

std::string BackupNameNow() {
  const std::time_t now = BackupClock();
  std::tm local{};
  localtime_r(&now, &local);
  return BackupName(local);
}

void SetBackupClock(std::function<std::time_t()> clock) {
  std::lock_guard<std::mutex> guard(clockLock);
  clockOverride = std::move(clock);
}

std::time_t BackupClock() {
  std::lock_guard<std::mutex> guard(clockLock);
  return clockOverride ? clockOverride() : std::time(nullptr);
}

std::string TemporaryName(const std::string& name) {
  return std::string(kTemporaryPrefix) + name + std::string(kTemporarySuffix);
}

bool IsTemporaryName(std::string_view name) {
  // The length test requires at least one character between the two parts: ".x.partial" (10
  // characters) counts, "..partial" (9) does not.
  return name.size() > kTemporaryPrefix.size() + kTemporarySuffix.size() && name.starts_with(kTemporaryPrefix) &&
         name.ends_with(kTemporarySuffix);
}

bool IsPlainBackupName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || StartsWithDrive(name)) return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  return !IsTemporaryName(name);
}

TBackupKind KindOfBackup(const std::filesystem::path& file) {
  // A database file: page type 1 (the header page) first. A backup stream: its first record (0)
  // opens with the attribute of its format (2) and that value's length (4).
  unsigned char head[3] = {};
  std::ifstream in(file, std::ios::binary);
  in.read(reinterpret_cast<char*>(head), sizeof head);
  const std::size_t got = static_cast<std::size_t>(in.gcount());
  if (got == sizeof head && head[0] == 0 && head[1] == 2 && head[2] == 4) return TBackupKind::Stream;
  if (got >= 1 && head[0] == 1) return TBackupKind::DatabaseCopy;
  return TBackupKind::Unknown;
}

std::string LocalTimestamp(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

std::vector<TBackupEntry> ListBackups(const std::filesystem::path& folder) {
  std::unique_ptr<DIR, TDirCloser> dir(::opendir(folder.c_str()));
  if (!dir) os::ThrowLastError();
  std::vector<TBackupEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error; errno, cleared first, tells the two
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) os::ThrowLastError();
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || IsTemporaryName(name)) continue;
    struct stat info {};
    // An entry removed meanwhile (or a link to nothing) is left out like a directory.
    if (::stat((folder / name).c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    entries.push_back({name, LocalTimestamp(info.st_mtime)});
  }
  return entries;
}

}  // namespace qv::backup
