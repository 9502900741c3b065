// "/RequestBackup", "/GetBackups" and "/RequestRestore": backups in the backups folder beside the
// database file: copies of that file, or for a database on a server the server's backup stream
// (ServerBackup.h). Failures leave as exceptions; the dispatch table answers them with
// the message reply of each operation's root. A backup and a restore each leave an audit entry:
// the backup's in the live database, the restore's in the restored one.
#include <sys/stat.h>

#include "processor/audit/ChainKey.h"
#include "processor/audit/RestoreAudit.h"
#include "processor/backup/BackupFiles.h"
#include "processor/backup/DatabaseCopy.h"
#include "processor/backup/PoolBackup.h"
#include "processor/backup/ServerBackup.h"
#include "processor/governance/RightsCache.h"
#include "processor/ops/Operations.h"
#include "processor/setup/SchemaUpgrade.h"
#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"

namespace qv::ops {
namespace {

std::filesystem::path PrepareBackupsFolder(const TContext& ctx) {
  const auto folder = backup::BackupsFolder(ctx.Pool.DatabaseFile());
  backup::EnsureBackupsFolder(folder);
  return folder;
}

bool IsBackupFile(const std::filesystem::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::string RequestBackup(TContext& ctx) {
  const auto folder = PrepareBackupsFolder(ctx);
  const std::string name = backup::BackupNameNow();
  backup::TakePoolBackup(ctx.Pool, folder / name);
  ctx.Audit->Record("backup", name, audit::TChanges().Added("name", name));
  return xml::SuccessReply("RequestBackupReply");
}

std::string GetBackups(TContext& ctx) {
  const auto folder = PrepareBackupsFolder(ctx);
  xml::TReplyDocument reply("RequestBackupReply");
  pugi::xml_node backups = xml::AddElement(reply.Root(), "Backups");
  for (const backup::TBackupEntry& entry : backup::ListBackups(folder)) {
    pugi::xml_node item = xml::AddElement(backups, "Backup");
    xml::AddText(item, "name", entry.Name);
    xml::AddText(item, "date", entry.Modified);
  }
  xml::AddText(reply.Root(), "isSuccess", "1");
  return reply.Text();
}

namespace {

// On a server: restored and amended beside the live database, then put in its place while it is
// shut down (ServerBackup.h).
std::string RestoreOnServer(TContext& ctx, const std::filesystem::path& backup, const std::string& name) {
  const audit::TActor actor = ctx.Audit->Actor(ctx.Tr());
  const std::string serverFile = backup::ServerFileName(ctx.Tr().Attachment());
  backup::TServerRestore restore(ctx.Pool.Address(), serverFile, backup, [&](db::TAttachment& restored) {
    setup::UpgradeSchema(restored);
    audit::RecordRestore(restored, actor, name, &ctx.Pool.Shared<audit::TChainKey>());
  });
  ctx.ReleaseDatabase();
  {
    auto exclusive = ctx.Pool.LockExclusive();
    restore.Install();
    // The sessions carried over go on only where the restored books' user rows carry them.
    if (ctx.Server) ctx.Server->UsersChanged();
  }
  // Embedded, the rights cache sees the new file; here the rights read before are let go.
  ctx.Pool.Shared<governance::TRightsCache>().Invalidate();
  if (ctx.Journal) audit::ReportRestore(ctx.Pool, *ctx.Journal, name);
  return xml::SuccessReply("RequestRestoreReply");
}

}  // namespace

std::string RequestRestore(TContext& ctx) {
  const auto folder = PrepareBackupsFolder(ctx);
  xml::TRequestDocument doc(ctx.Request);
  const std::string name = xml::ReadRequired(doc.Root(), "restore");
  if (!backup::IsPlainBackupName(name) || !IsBackupFile(folder / name)) return xml::kBackupNotFound;
  if (ctx.Pool.Address().IsServer()) return RestoreOnServer(ctx, folder / name, name);
  if (backup::KindOfBackup(folder / name) == backup::TBackupKind::Stream) {
    throw std::runtime_error("This backup was taken from a database server; it can be restored only to a database on a server");
  }

  // Checked before anyone waits: a file that is no database changes nothing. The copy gets what
  // this version needs of the schema (an older backup may lack it) and the restore's audit entry.
  backup::TRestoreCandidate candidate(folder / name, ctx.Pool.DatabaseFile());
  const audit::TActor actor = ctx.Audit->Actor(ctx.Tr());
  candidate.Amend([&](const std::filesystem::path& copy) {
    setup::UpgradeSchema(copy);
    audit::RecordRestore(copy, actor, name, &ctx.Pool.Shared<audit::TChainKey>());
  });
  // Then this request lets go of the database, waits for every other request to finish and
  // holds new ones back until the file is replaced; they attach anew to the restored file.
  ctx.ReleaseDatabase();
  {
    auto exclusive = ctx.Pool.LockExclusive();
    candidate.Install();
    // Every session is checked against the restored books' user rows at its next request.
    if (ctx.Server) ctx.Server->UsersChanged();
  }
  if (ctx.Journal) audit::ReportRestore(ctx.Pool, *ctx.Journal, name);
  return xml::SuccessReply("RequestRestoreReply");
}

}  // namespace qv::ops
