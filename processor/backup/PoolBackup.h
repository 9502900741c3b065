// One backup of the database a pool serves, in the form its mode allows: a copy of the database
// file (DatabaseCopy.h), or for a database on a server the server's backup stream
// (ServerBackup.h). Used by "/RequestBackup" and by the scheduled backups alike.
#pragma once
#include <filesystem>

namespace qv::db { class TAttachmentPool; }

namespace qv::backup {

// Takes the backup into target, which must not exist yet; nothing is at target unless the whole
// backup arrived. Throws on failure.
void TakePoolBackup(const db::TAttachmentPool& pool, const std::filesystem::path& target);

}  // namespace qv::backup
