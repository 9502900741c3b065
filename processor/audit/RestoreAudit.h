// The audit trail around a restore, which replaces the whole database and with it the chain.
// Before the restored copy is put in place, the restore is appended to its own chain as its
// newest entry. Once it is in place, its head is written down (so the next comparison with
// main.log is made against the restored chain), and the books check runs on it and its summary
// goes to main.log.
#pragma once
#include <filesystem>
#include <string>

#include "processor/audit/AuditChain.h"
#include "processor/audit/HeadJournal.h"

namespace qv::db { class TAttachmentPool; }

namespace qv::audit {

// Appends the restore's entry (entity "restore", key the backup's name) to the chain of the
// database file restoredFile, which must already have the trail's tables, and chains it.
// key: the service's audit key (nullptr: none); a chain keyed with another key is refused.
void RecordRestore(const std::filesystem::path& restoredFile, const TActor& actor, const std::string& backupName,
                   const TChainKey* key = nullptr);
// The same on an attachment to the restored database (a database on a server).
void RecordRestore(db::TAttachment& restored, const TActor& actor, const std::string& backupName,
                   const TChainKey* key = nullptr);

// After the restored database is in place: its head to the journal, then the books check's
// summary. A failure here is noted in the journal; it does not undo the restore.
void ReportRestore(db::TAttachmentPool& pool, IHeadJournal& journal, const std::string& backupName);

}  // namespace qv::audit
