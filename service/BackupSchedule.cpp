#include "service/BackupSchedule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/EventLog.h"
#include "platform/Files.h"
#include "platform/SystemError.h"
#include "processor/backup/BackupFiles.h"
#include "processor/backup/PoolBackup.h"
#include "processor/db/AttachmentPool.h"
#include "service/BackupCopy.h"
#include "service/QVServer.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// One backup the schedule took: when (the time its name was made from), which file (so a file
// put there later under the same name is never taken for it, even where the file system hands
// the freed inode number to the newcomer: the file's birth time tells them apart) and its name.
struct TRecordEntry {
  long long Taken = 0;
  unsigned long long Device = 0, Inode = 0;
  std::optional<long long> Born;  // nanoseconds; none where the file system keeps no birth time
  std::string Name;
};

// Where the file is, and when it came into being (nanoseconds) where the file system says.
struct TFileIdentity {
  unsigned long long Device = 0, Inode = 0;
  std::optional<long long> Born;
};

std::optional<TFileIdentity> IdentityOf(const fs::path& file) {
  struct statx info {};
  if (::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &info) != 0) return std::nullopt;
  TFileIdentity id;
  id.Device = ::makedev(info.stx_dev_major, info.stx_dev_minor);
  id.Inode = info.stx_ino;
  if (info.stx_mask & STATX_BTIME) {
    id.Born = static_cast<long long>(info.stx_btime.tv_sec) * 1000000000LL + info.stx_btime.tv_nsec;
  }
  return id;
}

// The record: one line per backup, "<time> <device>:<inode>[:<birth>] <name>", oldest first
// (records written before the birth time was kept have none).
std::vector<TRecordEntry> ReadRecord(const fs::path& file) {
  std::vector<TRecordEntry> entries;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    TRecordEntry e;
    char colon = 0;
    if (!(fields >> e.Taken >> e.Device >> colon >> e.Inode) || colon != ':') continue;
    if (fields.peek() == ':') {
      long long born = 0;
      if (!(fields >> colon >> born)) continue;
      e.Born = born;
    }
    std::getline(fields >> std::ws, e.Name);
    if (backup::IsPlainBackupName(e.Name)) entries.push_back(e);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TRecordEntry& a, const TRecordEntry& b) { return a.Taken < b.Taken; });
  return entries;
}

// Replaces the record in one step, so a stop at any moment leaves the old or the new one.
void WriteRecord(const fs::path& file, const std::vector<TRecordEntry>& entries) {
  std::ostringstream out;
  for (const TRecordEntry& e : entries) {
    out << e.Taken << ' ' << e.Device << ':' << e.Inode;
    if (e.Born) out << ':' << *e.Born;
    out << ' ' << e.Name << '\n';
  }
  os::ReplaceFile(file, out.str(), 0644);
}

fs::path RecordFile(const fs::path& backupsFolder) { return backupsFolder.parent_path() / TBackupSchedule::kRecordName; }

bool IsRegularFile(const fs::path& file, struct stat& info) {
  return ::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void Remember(const fs::path& backupsFolder, std::time_t taken, const std::string& name) {
  const std::optional<TFileIdentity> id = IdentityOf(backupsFolder / name);
  if (!id) os::ThrowLastError();
  std::vector<TRecordEntry> entries = ReadRecord(RecordFile(backupsFolder));
  entries.push_back({static_cast<long long>(taken), id->Device, id->Inode, id->Born, name});
  WriteRecord(RecordFile(backupsFolder), entries);
}

// Whether file is still the one the entry names (the birth time compared where both have one).
bool SameFile(const fs::path& file, const TRecordEntry& expected) {
  const std::optional<TFileIdentity> id = IdentityOf(file);
  if (!id || id->Device != expected.Device || id->Inode != expected.Inode) return false;
  return !id->Born || !expected.Born || *id->Born == *expected.Born;
}

// Removes file when it is a regular file and, when expected is given, still the same file. A
// file gone meanwhile, or another one under the name, is no longer the schedule's.
enum class TRemoval { Removed, NotOurs, Failed };
TRemoval RemoveOwnFile(const fs::path& file, const TRecordEntry* expected, std::string& error) {
  struct stat info {};
  if (!IsRegularFile(file, info)) return TRemoval::NotOurs;
  if (expected && !SameFile(file, *expected)) return TRemoval::NotOurs;
  if (::unlink(file.c_str()) == 0) return TRemoval::Removed;
  if (errno == ENOENT) return TRemoval::NotOurs;
  error = std::strerror(errno);
  return TRemoval::Failed;
}

}  // namespace

TBackupPlan BackupPlan(const TInstallSettings& settings, const fs::path& programFolder) {
  TBackupPlan plan;
  if (settings.BackupEveryHours > 0) {
    // At least a second apart: backups are named by the second.
    plan.Every = std::chrono::seconds(std::max(1LL, std::llround(settings.BackupEveryHours * 3600)));
  }
  plan.Keep = settings.BackupKeep;
  if (!settings.BackupCopyTo.empty()) plan.CopyTo = programFolder / settings.BackupCopyTo;
  return plan;
}

TBackupSchedule::TBackupSchedule(TQVServer& server, TBackupPlan plan) : server_(server), plan_(std::move(plan)) {}

TBackupSchedule::~TBackupSchedule() { Stop(); }

void TBackupSchedule::Start() {
  if (plan_.Every.count() <= 0 || timer_.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = false;
  }
  timer_ = std::thread([this] { Loop(); });
}

void TBackupSchedule::Stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  if (timer_.joinable()) timer_.join();
}

Clock::time_point TBackupSchedule::FirstDue() {
  const Clock::time_point now = Clock::now();
  Clock::time_point last = now;
  try {
    const auto folder = backup::BackupsFolder(server_.DatabasePool()->DatabaseFile());
    const std::vector<TRecordEntry> entries = ReadRecord(RecordFile(folder));
    if (!entries.empty()) last = std::min(now, Clock::from_time_t(static_cast<std::time_t>(entries.back().Taken)));
  } catch (const std::exception&) {
    // No record to go by: one period from now.
  }
  return last + plan_.Every;
}

// Waits for each due time, a minute at most at once, so a changed system clock is noticed.
void TBackupSchedule::Loop() {
  Clock::time_point due = FirstDue();
  std::unique_lock<std::mutex> hold(lock_);
  while (!stop_) {
    const Clock::time_point now = Clock::now();
    if (now < due) {
      wake_.wait_for(hold, std::min<Clock::duration>(due - now, std::chrono::minutes(1)));
      continue;
    }
    hold.unlock();
    RunOnce();
    due = now + plan_.Every;
    hold.lock();
  }
}

bool TBackupSchedule::RunOnce() {
  fs::path folder;
  std::string name;
  std::time_t taken = 0;
  try {
    const std::shared_ptr<db::TAttachmentPool> pool = server_.DatabasePool();
    // Held like a request's attachment: a restore waits until the copy is taken.
    db::TLease lease = pool->Acquire();
    folder = backup::BackupsFolder(pool->DatabaseFile());
    backup::EnsureBackupsFolder(folder);
    taken = backup::BackupClock();
    std::tm local{};
    localtime_r(&taken, &local);
    name = backup::BackupName(local);
    backup::TakePoolBackup(*pool, folder / name);
  } catch (const std::exception& e) {
    Fail(std::string("Scheduled backup failed: ") + e.what());
    return false;
  }
  try {
    Remember(folder, taken, name);
  } catch (const std::exception& e) {
    Fail("Scheduled backup " + name + " was taken but cannot be recorded (it will not be removed): " + e.what());
    return false;
  }
  server_.WriteLog("Scheduled backup " + name + " taken");
  server_.BackupTaken(std::chrono::system_clock::now());

  bool copied = true;
  if (!plan_.CopyTo.empty()) {
    try {
      CopyVerified(folder / name, plan_.CopyTo);
      server_.WriteLog("Scheduled backup " + name + " copied to " + plan_.CopyTo.string() + " and verified");
    } catch (const std::exception& e) {
      Fail("Scheduled backup " + name + " could not be copied to " + plan_.CopyTo.string() + ": " + e.what());
      copied = false;
    }
  }
  Prune(folder);
  return copied;
}

// The oldest of the schedule's own backups beyond the number to keep go, here and in the copy
// folder. An entry whose file cannot be removed stays in the record and is tried again next time.
void TBackupSchedule::Prune(const fs::path& backupsFolder) {
  try {
    std::vector<TRecordEntry> entries = ReadRecord(RecordFile(backupsFolder));
    const std::size_t keep = static_cast<std::size_t>(std::max(plan_.Keep, 0));
    if (entries.size() <= keep) return;
    const auto firstKept = entries.end() - static_cast<std::ptrdiff_t>(keep);
    std::vector<TRecordEntry> kept;
    for (auto e = entries.begin(); e != firstKept; ++e) {
      std::string error;
      const TRemoval local = RemoveOwnFile(backupsFolder / e->Name, &*e, error);
      const TRemoval copy = local == TRemoval::Failed || plan_.CopyTo.empty()
                                ? TRemoval::NotOurs
                                : RemoveOwnFile(plan_.CopyTo / e->Name, nullptr, error);
      if (local == TRemoval::Failed || copy == TRemoval::Failed) {
        Fail("Scheduled backup " + e->Name + " could not be removed: " + error);
        kept.push_back(*e);
      } else if (local == TRemoval::Removed || copy == TRemoval::Removed) {
        server_.WriteLog("Scheduled backup " + e->Name + " removed");
      }
    }
    kept.insert(kept.end(), firstKept, entries.end());
    WriteRecord(RecordFile(backupsFolder), kept);
  } catch (const std::exception& e) {
    Fail(std::string("Scheduled backups could not be pruned: ") + e.what());
  }
}

void TBackupSchedule::Fail(const std::string& message) {
  server_.WriteLog(message);
  WriteEvent(EventType::Error, 0, 0, message);
}

}  // namespace qv
