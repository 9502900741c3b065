// Copies of the live database file that are whole databases, and putting one back.
// A backup freezes the file with the engine's own backup lock (changes meanwhile go to a delta
// file and are merged afterwards), copies it, lifts the lock, and fixes the copy up with the
// engine's nbackup tool so that it opens on its own. A restore first copies the chosen backup
// beside the database file and checks that the copy opens as a database; only then, while no
// one has the database open, the copy replaces the database file in one rename.
#pragma once
#include <filesystem>
#include <functional>

#include "platform/Files.h"
#include "processor/db/DatabaseAddress.h"

namespace qv::backup {

// Writes a consistent copy of databaseFile to target, which must not exist yet ("File exists"
// otherwise, also when two backups race for one name). Nothing is left at target on failure.
// Runs beside the request's own attachment; takes an attachment of its own for the lock.
void TakeBackup(const std::filesystem::path& databaseFile, const std::filesystem::path& target);

// Opens file as a database and runs a trivial query; throws db::TDbError when it is none.
void CheckDatabase(const std::filesystem::path& file);

// Removes the copies that restores left beside databaseFile when their run of the service ended
// in the middle (a copy is named after the process that made it; only those of processes that are
// gone are removed). Called at start, before the database is opened.
void RemoveAbandonedRestoreCopies(const std::filesystem::path& databaseFile);

// A backup copied beside the database file and checked, waiting to replace it. The copy is
// removed again unless Install() put it in place.
class TRestoreCandidate {
 public:
  // Throws os::TSystemError when the copy fails, db::TDbError when the copy is not a database.
  TRestoreCandidate(const std::filesystem::path& backup, const std::filesystem::path& databaseFile);
  // Lets change work on the copy (as a database file of its own) before it is put in place.
  void Amend(const std::function<void(const std::filesystem::path& copy)>& change);
  // Replaces the database file. Only while nobody has the database open (the pool's exclusive
  // lock held, no attachment of this request left).
  void Install();

 private:
  std::filesystem::path databaseFile_;
  os::TTempFile copy_;
};

}  // namespace qv::backup
