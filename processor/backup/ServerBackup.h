// Backups and restores of a database on a Firebird server, through the server's service manager:
// the backup arrives as the engine's backup stream and is stored in this instance's backups
// folder; a restore streams a stored one back. No instance needs the server's file system.
//
// A restore must never lose the live database, and shuts it down only for the swap:
//  1. Check: the backup is restored into a new database beside the live one (its name made from
//     the live file's, with a random part) and that one is dropped again. A damaged or cut-off
//     backup fails here, and the live database has not been touched or shut down.
//  2. Single-user shutdown of the live database (every attachment is cut off; the other instances
//     see their attachments lost and attach anew once it is back), then a safety backup of it into
//     the backups folder under a temporary name, and the rows that describe the running service
//     rather than the books (the sessions) are read.
//  3. Full shutdown (no attachment at all), then the restore over the live database. Once it is
//     there (the engine brings a restored database online), the caller's amendments run on it
//     (schema upgrade, the restore's audit entry) and the sessions are put back.
//  4. A failure in step 3 restores the safety backup over the database and brings it online; if
//     even that fails, the safety backup is kept in the backups folder under a name that says so.
//     A failure in step 2 only brings the database back online.
#pragma once
#include <filesystem>
#include <functional>
#include <string>

#include "processor/db/Attachment.h"
#include "processor/db/DatabaseAddress.h"

namespace qv::backup {

// Streams a backup of the database at address into target, which must not exist yet ("File
// exists" otherwise). Written under a temporary name, flushed, then renamed: nothing is at target
// unless the whole stream arrived.
void TakeServerBackup(const db::TDatabaseAddress& address, const std::filesystem::path& target);

// The file of the database on its server (mon$database_name), read on attachment.
std::string ServerFileName(db::TAttachment& attachment);

// Restores backup (a backup stream) over the database at address, as described above.
// serverFile: the live database's file on the server (ServerFileName); amend runs on the restored
// database before the caller's request ends. The caller holds its pool exclusively. Throws
// std::runtime_error (with the engine's message) when the backup cannot be restored; the live
// database is then as it was.
void RestoreOnServer(const db::TDatabaseAddress& address, const std::string& serverFile,
                     const std::filesystem::path& backup, const std::function<void(db::TAttachment&)>& amend);

}  // namespace qv::backup
