// The backups folder beside the database file and what is in it: the names of backup files
// (made from the local date and time), the listing, and which names a restore may use.
// A backup is written under a temporary name first (TemporaryName); the listing and the
// restore ignore such names, so a half-made copy is never offered.
#pragma once
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::backup {

// <folder of the database file>/backups.
std::filesystem::path BackupsFolder(const std::filesystem::path& databaseFile);
// Creates the backups folder when it is missing (one level); a failure is not reported here,
// the step that needs the folder reports it.
void EnsureBackupsFolder(const std::filesystem::path& folder);

// "d-m-yyyy h.m.s" from local calendar fields, numbers without leading zeros.
std::string BackupName(const std::tm& local);
// The name for a backup taken now (by BackupClock, in local time).
std::string BackupNameNow();

// The clock backups are named by; tests put a fixed clock in (an empty function restores the
// system clock).
void SetBackupClock(std::function<std::time_t()> clock);
std::time_t BackupClock();

// The name a backup is written under until it is complete.
std::string TemporaryName(const std::string& name);
bool IsTemporaryName(std::string_view name);

// A name a restore may take from a request: one plain file name of the folder (no path
// separator, no drive, not "." or "..", no control character, not a temporary name).
bool IsPlainBackupName(std::string_view name);

struct TBackupEntry {
  std::string Name;
  std::string Modified;  // YYYY-MM-DD HH:MM:SS, local time
};
// Every file of the folder in the order the file system gives them, without directories and
// temporary names. Throws os::TSystemError when the folder cannot be read.
std::vector<TBackupEntry> ListBackups(const std::filesystem::path& folder);

// What a backup file holds, told by its first bytes (not its name): a copy of a database file
// (embedded mode's backups; a database file begins with its header page) or the engine's backup
// stream (server mode's backups, made through the server's service manager).
enum class TBackupKind { DatabaseCopy, Stream, Unknown };
TBackupKind KindOfBackup(const std::filesystem::path& file);

// Local time as YYYY-MM-DD HH:MM:SS.
std::string LocalTimestamp(std::time_t t);

}  // namespace qv::backup
