// Backups and restores of a database on a Firebird server, through the server's service manager:
// the backup arrives as the engine's backup stream and is stored in this instance's backups
// folder; a restore streams a stored one back. No instance needs the server's file system.
//
// A restore must never lose the live database, and shuts it down only for the swap. Nothing relies
// on a single-user shutdown: every instance attaches as the same user, and any of them reattaching
// would take the one place it leaves.
//  1. Prepare: the backup is restored into a new database beside the live one (its name made from
//     the live file's, with a random part); the caller's amendments run on it (schema upgrade, the
//     restore's audit entry), the live database's sessions are copied into it (they belong to the
//     running service, not to the books), and its stream is written into the backups folder under
//     a temporary name; then it is dropped. A damaged or cut-off backup, or an amendment that
//     fails, fails here, and the live database has not been touched or shut down.
//  2. A safety backup of the live database, taken while it is online (this instance holds its
//     own requests back from here on; the others go on), into the backups folder under a
//     temporary name.
//  3. Full shutdown of the live database (every attachment is cut off and none admitted: the
//     other instances' requests fail for this moment, and their pools attach anew once it is
//     back), then the prepared stream is restored over it; the database comes back online already
//     amended. What other instances wrote between steps 2 and 3 is gone with the rest of the
//     present state: the administrator asked for the older one.
//  4. A failure in step 3 restores the safety backup over the database. If even that fails, the
//     safety backup is kept in the backups folder under a name that says so. In both cases the
//     state returned to is the one at the safety backup (writes made after it are lost), and
//     the database is brought online again on every way out of step 3.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "processor/db/Attachment.h"
#include "processor/db/DatabaseAddress.h"

namespace qv::os {
class TTempFile;
}  // namespace qv::os

namespace qv::backup {

// Streams a backup of the database at address into target, which must not exist yet ("File
// exists" otherwise). Written under a temporary name, flushed, then renamed: nothing is at target
// unless the whole stream arrived.
void TakeServerBackup(const db::TDatabaseAddress& address, const std::filesystem::path& target);

// The file of the database on its server (mon$database_name), read on attachment.
std::string ServerFileName(db::TAttachment& attachment);

// A restore of backup (a backup stream) over the database at address, as described above.
class TServerRestore {
 public:
  // Step 1. serverFile: the live database's file on the server (ServerFileName); amend runs on the
  // restored database before it goes live. Throws std::runtime_error (with the engine's message)
  // when the backup cannot be restored or amended; nothing live is changed then.
  TServerRestore(const db::TDatabaseAddress& address, const std::string& serverFile,
                 const std::filesystem::path& backup, const std::function<void(db::TAttachment&)>& amend);
  ~TServerRestore();  // the prepared stream is removed
  TServerRestore(const TServerRestore&) = delete;
  TServerRestore& operator=(const TServerRestore&) = delete;

  // Steps 2 to 4. The caller holds its pool exclusively, so that none of its attachments is cut
  // off in use; it attaches anew after. Throws when the swap fails; the database is then as at
  // the safety backup, and online.
  void Install();

 private:
  db::TDatabaseAddress address_;
  std::filesystem::path folder_;
  std::unique_ptr<os::TTempFile> prepared_;
};

}  // namespace qv::backup
