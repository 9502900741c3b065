#include "processor/backup/DatabaseCopy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/Files.h"
#include "platform/ProgramRun.h"
#include "platform/SystemError.h"
#include "processor/backup/BackupFiles.h"
#include "processor/db/Attachment.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"

namespace qv::backup {
namespace {

constexpr const char* kBeginBackup = "ALTER DATABASE BEGIN BACKUP";
constexpr const char* kEndBackup = "ALTER DATABASE END BACKUP";
constexpr const char* kBackupState = "select mon$backup_state from mon$database";
constexpr const char* kProbe = "select count(*) from rdb$relations";
constexpr const char* kNbackup = "/usr/bin/nbackup";

// The database file frozen by the engine's backup lock, on an attachment of its own, for as
// long as the object lives (or until End).
class TBackupLock {
 public:
  explicit TBackupLock(const std::filesystem::path& databaseFile)
      : attachment_(db::TAttachment::Open(databaseFile.string())) {
    // Only one backup runs at a time here, so a lock still set was left by a run of the service
    // that ended in the middle of a backup: lift it first (the engine merges the changes kept
    // aside meanwhile), or no backup could ever be taken again.
    if (BackupState() != "0") attachment_.ExecuteImmediate(kEndBackup);
    attachment_.ExecuteImmediate(kBeginBackup);
  }
  ~TBackupLock() {
    try {
      End();
    } catch (...) {
      // Already failing: the first failure is the one reported.
    }
  }
  TBackupLock(const TBackupLock&) = delete;
  TBackupLock& operator=(const TBackupLock&) = delete;

  void End() {
    if (ended_) return;
    attachment_.ExecuteImmediate(kEndBackup);
    ended_ = true;
  }

 private:
  std::string BackupState() {
    db::TTransaction transaction(attachment_);
    return db::QueryValue(transaction, kBackupState).value_or("0");
  }

  db::TAttachment attachment_;
  bool ended_ = false;
};

// A copy taken under the backup lock still says so in its header; nbackup clears that.
void FixUpCopy(const std::filesystem::path& copy) {
  const os::TProgramResult result = os::RunProgram({kNbackup, "-F", std::filesystem::absolute(copy).string()});
  if (!result.Succeeded()) {
    std::string message = result.Output;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    if (message.empty()) message = "nbackup ended with status " + std::to_string(result.Status);
    throw std::runtime_error(message);
  }
  os::SyncFile(copy);
}

bool Exists(const std::filesystem::path& file) {
  struct stat info {};
  return ::lstat(file.c_str(), &info) == 0;
}

// Unique within this process, so two restores never share a file.
std::filesystem::path CandidateName(const std::filesystem::path& databaseFile) {
  static std::atomic<unsigned> counter{0};
  return databaseFile.parent_path() / ("." + databaseFile.filename().string() + "." + std::to_string(::getpid()) +
                                       "-" + std::to_string(++counter) + ".restore");
}

}  // namespace

void TakeBackup(const std::filesystem::path& databaseFile, const std::filesystem::path& target) {
  // One backup at a time: the engine's backup lock does not nest.
  static std::mutex backupLock;
  std::lock_guard<std::mutex> guard(backupLock);
  if (Exists(target)) throw os::TSystemError(EEXIST);

  os::TTempFile copy(target.parent_path() / TemporaryName(target.filename().string()));
  {
    TBackupLock frozen(databaseFile);
    os::CopyNewFile(databaseFile, copy.Path());
    frozen.End();
  }
  FixUpCopy(copy.Path());
  os::RenameNoReplace(copy.Path(), target);
  copy.Keep();
}

void CheckDatabase(const std::filesystem::path& file) {
  auto attachment = db::TAttachment::Open(file.string());
  {
    db::TTransaction transaction(attachment);
    db::QueryValue(transaction, kProbe);
  }
  attachment.Detach();
}

TRestoreCandidate::TRestoreCandidate(const std::filesystem::path& backup, const std::filesystem::path& databaseFile)
    : databaseFile_(databaseFile), copy_(CandidateName(databaseFile)) {
  os::CopyNewFile(backup, copy_.Path());
  // The restored file keeps the access rights of the file it replaces, not the backup's.
  struct stat live {};
  if (::stat(databaseFile.c_str(), &live) == 0 && ::chmod(copy_.Path().c_str(), live.st_mode & 07777) != 0) {
    os::ThrowLastError();
  }
  CheckDatabase(copy_.Path());
  os::SyncFile(copy_.Path());  // whatever the engine wrote while checking is on disk before the swap
}

void TRestoreCandidate::Install() {
  os::RenameReplace(copy_.Path(), databaseFile_);
  copy_.Keep();
}

}  // namespace qv::backup
