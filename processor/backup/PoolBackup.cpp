/*
 * Chooses the backup path from the pool's address: a server address goes to TakeServerBackup, and
 * any other address goes to TakeBackup on the pool's database file.
 */
#include "processor/backup/PoolBackup.h"

#include "processor/backup/DatabaseCopy.h"
#include "processor/backup/ServerBackup.h"
#include "processor/db/AttachmentPool.h"

namespace qv::backup {

void TakePoolBackup(const db::TAttachmentPool& pool, const std::filesystem::path& target) {
  if (pool.Address().IsServer()) {
    TakeServerBackup(pool.Address(), target);
  } else {
    TakeBackup(pool.DatabaseFile(), target);
  }
}

}  // namespace qv::backup
