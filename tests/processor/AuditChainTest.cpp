// The audit chain on a real database file: the hash of an entry is pinned (a change to the
// canonical text would make every stored chain look broken), and chaining takes exactly the
// entries committed so far — one committed while a round runs is left for the next round, never
// lost, never chained twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "processor/audit/AuditChain.h"
#include "processor/audit/BooksCheck.h"
#include "processor/db/Attachment.h"
#include "processor/db/Transaction.h"
#include "tests/support/DatabaseFixture.h"

namespace qv::test {
namespace {

TEST(AuditChainTest, TheHashOfAnEntryIsPinned) {
  audit::TStoredEntry e;
  e.Seq = 1;
  e.At = "2026-01-05T10:11:12.345Z";
  e.UserId = "1";
  e.UserName = "admin";
  e.Address = "127.0.0.1";
  e.Operation = "/CreateDebitVoucher";
  e.Entity = "voucher";
  e.EntityKey = "DV-3";
  e.Changes = "<change><field>date</field><new>2026-01-05</new></change>";
  e.PrevHash = audit::kNoHash;
  EXPECT_EQ(audit::EntryHash(e), "a6dc7c3f423983a6ca6daeee6c59a5b1e83f0cb3ab6969cc23bb1ed2a1f5c48e");

  // Every column counts, and a missing value is not an empty one.
  const std::string pinned = audit::EntryHash(e);
  audit::TStoredEntry other = e;
  other.UserId = std::nullopt;
  EXPECT_NE(audit::EntryHash(other), pinned);
  other = e;
  other.UserId = "";
  EXPECT_NE(audit::EntryHash(other), pinned);
  other = e;
  other.EntityKey = "DV-";  // the text moved between two columns
  other.Changes = "3" + *e.Changes;
  EXPECT_NE(audit::EntryHash(other), pinned);
  other = e;
  other.PrevHash = std::string(64, '1');
  EXPECT_NE(audit::EntryHash(other), pinned);
}

void Stage(db::TTransaction& tr, const std::string& key) {
  const audit::TEntryText entry{"voucher", key, "<change><field>date</field><new>2026-01-05</new></change>"};
  audit::AppendEntries(tr, {"1", "admin", "127.0.0.1", "/CreateDebitVoucher"}, {&entry, 1});
}

TEST(AuditChainTest, ARoundChainsWhatIsCommittedAndLeavesTheRestForTheNext) {
  TProgramFolder folder;
  auto attachment = db::TAttachment::Open(folder.DatabaseFile().string());
  auto other = db::TAttachment::Open(folder.DatabaseFile().string());
  {
    db::TTransaction tr(attachment);
    Stage(tr, "A");
    tr.Commit();
  }
  db::TTransaction open(other);
  Stage(open, "B");  // not committed while the first round runs

  EXPECT_EQ(audit::SealPending(attachment), 1u);
  open.Commit();
  {
    db::TTransaction tr(attachment);
    Stage(tr, "C");
    tr.Commit();
  }
  {
    db::TTransaction dropped(attachment);
    Stage(dropped, "never");  // rolled back: never reaches the chain
  }
  EXPECT_EQ(audit::SealPending(attachment), 2u);
  EXPECT_EQ(audit::SealPending(attachment), 0u);

  EXPECT_EQ(QueryRows(folder.DatabaseFile(), "select seq, entitykey from auditlog order by seq"),
            (TRows{{"1", "A"}, {"2", "B"}, {"3", "C"}}));
  EXPECT_EQ(QueryRows(folder.DatabaseFile(), "select count(*) from auditpending"), (TRows{{"0"}}));
  db::TTransaction look(attachment, true);
  EXPECT_TRUE(audit::CheckBooks(look, std::nullopt).empty());
  EXPECT_EQ(audit::ReadHead(look).Seq, 3);
}

}  // namespace
}  // namespace qv::test
