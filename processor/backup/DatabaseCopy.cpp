#include "processor/backup/DatabaseCopy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/Files.h"
#include "platform/ProcessProbe.h"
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

// ".<database file name>.": how the names of restore copies begin; ".restore": how they end.
std::string CandidatePrefix(const std::filesystem::path& databaseFile) {
  return "." + databaseFile.filename().string() + ".";
}
constexpr std::string_view kCandidateSuffix = ".restore";

// Unique within this process, so two restores never share a file.
std::filesystem::path CandidateName(const std::filesystem::path& databaseFile) {
  static std::atomic<unsigned> counter{0};
  return databaseFile.parent_path() / (CandidatePrefix(databaseFile) + std::to_string(::getpid()) + "-" +
                                       std::to_string(++counter) + std::string(kCandidateSuffix));
}

// The process id in the name of a restore copy ("<prefix><pid>-<n>.restore"), or 0.
pid_t CandidateOwner(const std::string& name, const std::string& prefix) {
  if (name.size() <= prefix.size() + kCandidateSuffix.size() || name.rfind(prefix, 0) != 0 ||
      name.compare(name.size() - kCandidateSuffix.size(), kCandidateSuffix.size(), kCandidateSuffix) != 0) {
    return 0;
  }
  const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - kCandidateSuffix.size());
  const std::size_t dash = middle.find('-');
  if (dash == 0 || dash == std::string::npos) return 0;
  for (std::size_t i = 0; i < middle.size(); ++i) {
    if (i != dash && (middle[i] < '0' || middle[i] > '9')) return 0;
  }
  try {
    return static_cast<pid_t>(std::stol(middle.substr(0, dash)));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

void RemoveAbandonedRestoreCopies(const std::filesystem::path& databaseFile) {
  const std::string prefix = CandidatePrefix(databaseFile);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(databaseFile.parent_path(), ec)) {
    const pid_t owner = CandidateOwner(entry.path().filename().string(), prefix);
    if (owner <= 0 || scm::ProcessStartTime(owner)) continue;
    std::error_code ignored;
    std::filesystem::remove(entry.path(), ignored);
  }
}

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

void TRestoreCandidate::Amend(const std::function<void(const std::filesystem::path& copy)>& change) {
  change(copy_.Path());
  os::SyncFile(copy_.Path());
}

void TRestoreCandidate::Install() {
  os::RenameReplace(copy_.Path(), databaseFile_);
  copy_.Keep();
}

}  // namespace qv::backup
