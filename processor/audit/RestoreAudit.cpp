/*
 * Appends a restore entry to a restored database and seals it. Once the copy is live, it writes
 * its head to the journal and runs the books check. RecordRestore commits the entry before calling
 * SealPending. ReportRestore reads in one transaction opened after sealing.
 */
#include "processor/audit/RestoreAudit.h"

#include "processor/audit/BooksCheck.h"
#include "processor/audit/Changes.h"
#include "processor/audit/ChainKey.h"
#include "processor/db/Attachment.h"
#include "processor/db/AttachmentPool.h"
#include "processor/db/Transaction.h"

namespace qv::audit {

void RecordRestore(const std::filesystem::path& restoredFile, const TActor& actor, const std::string& backupName,
                   const TChainKey* key) {
  // The attachment lives only for this call.
  auto attachment = db::TAttachment::Open(restoredFile.string());
  RecordRestore(attachment, actor, backupName, key);
}

void RecordRestore(db::TAttachment& attachment, const TActor& actor, const std::string& backupName,
                   const TChainKey* key) {
  {
    db::TTransaction tr(attachment);
    const TEntryText entry{"restore", backupName, TChanges().Added("name", backupName).Xml()};
    // A span of one element over the local entry.
    AppendEntries(tr, actor, {&entry, 1});
    tr.Commit();
  }
  SealPending(attachment, key);  // with any entries the backup caught before they were chained, first
}

void ReportRestore(db::TAttachmentPool& pool, IHeadJournal& journal, const std::string& backupName) {
  try {
    db::TLease lease = pool.Acquire();
    // The same pool-held key the sealer uses.
    const TChainKey* key = &pool.Shared<TChainKey>();
    SealPending(*lease, key);
    db::TTransaction tr(*lease, true);
    // newChain is true, so the restored head replaces whatever was trusted, and the check below
    // compares against the chain just restored.
    journal.WriteHead(ReadHead(tr), true);
    const auto findings = CheckBooks(tr, journal.TrustedHead(), key);
    journal.Remember(findings);
    journal.Note("Books check after the restore of " + backupName + ": " + FindingsSummary(findings));
  } catch (const std::exception& e) {
    journal.Note("Books check after the restore of " + backupName + " failed: " + e.what());
  }
}

}  // namespace qv::audit
