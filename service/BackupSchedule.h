// TBackupSchedule: the backups the service takes by itself. Every period it takes one the way
// "/RequestBackup" does (an attachment borrowed from the pool for the whole copy, so a restore
// waits for it; the same consistent copy; the same name), notes it in its record beside the
// backups folder, writes a verified copy to the copy folder when one is set, and removes the
// oldest of its own backups beyond the number to keep. Backups a client asked for are never in
// the record, so they are never removed. Every outcome is a main.log line; a failure is also an
// event-log entry.
#pragma once
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/InstallSettings.h"

namespace qv {

class TQVServer;

struct TBackupPlan {
  std::chrono::seconds Every{0};  // 0: no scheduled backups
  int Keep = 14;
  std::filesystem::path CopyTo;   // empty: no copy
};

// The plan of the installation settings; a relative copy folder is taken from the program folder.
TBackupPlan BackupPlan(const TInstallSettings& settings, const std::filesystem::path& programFolder);

class TBackupSchedule {
 public:
  // The record of the schedule's own backups, beside the backups folder.
  static constexpr const char* kRecordName = "scheduled-backups";

  TBackupSchedule(TQVServer& server, TBackupPlan plan);
  ~TBackupSchedule();
  TBackupSchedule(const TBackupSchedule&) = delete;
  TBackupSchedule& operator=(const TBackupSchedule&) = delete;

  // Starts the timer (nothing when the plan has no period). The first backup is due one period
  // after the last one the schedule took, or one period after now when there is none.
  void Start();
  // Ends the timer; a backup under way is finished first.
  void Stop();

  // One scheduled backup now, with its copy and the pruning. True when the backup (and its copy)
  // succeeded.
  bool RunOnce();

 private:
  void Loop();
  std::chrono::system_clock::time_point FirstDue();
  void Prune(const std::filesystem::path& backupsFolder);
  void Fail(const std::string& message);

  TQVServer& server_;
  const TBackupPlan plan_;
  std::mutex lock_;  // guards stop_
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread timer_;
};

}  // namespace qv
