// The audit chain on a real database file: the hash of an entry is pinned (a change to the
// canonical text would make every stored chain look broken), and chaining takes exactly the
// entries committed so far — one committed while a round runs is left for the next round, never
// lost, never chained twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "processor/audit/AuditChain.h"
#include "processor/audit/BooksCheck.h"
#include "processor/audit/ChainKey.h"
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

void StageAndSeal(db::TAttachment& attachment, const std::string& key, const audit::TChainKey* chainKey) {
  db::TTransaction tr(attachment);
  Stage(tr, key);
  tr.Commit();
  audit::SealPending(attachment, chainKey);
}

std::vector<std::string> Kinds(const std::vector<audit::TFinding>& findings) {
  std::vector<std::string> kinds;
  for (const auto& f : findings) kinds.push_back(f.Kind + " " + f.Key);
  return kinds;
}

// An unkeyed chain of an older version goes on keyed: its entries keep their plain hashes, the
// entry that begins the keyed part comes next, and from there the seal under the key.
TEST(AuditChainTest, AnOlderChainGoesOnKeyedBehindAnEntryThatSaysSo) {
  TProgramFolder folder;
  auto attachment = db::TAttachment::Open(folder.DatabaseFile().string());
  const audit::TChainKey key(std::string(audit::TChainKey::kBytes, 'k'));
  const audit::TChainKey otherKey(std::string(audit::TChainKey::kBytes, 'o'));
  StageAndSeal(attachment, "old", nullptr);
  StageAndSeal(attachment, "new", &key);

  EXPECT_EQ(QueryRows(folder.DatabaseFile(), "select seq, entity, entitykey from auditlog order by seq"),
            (TRows{{"1", "voucher", "old"}, {"2", "audittrail", "keyed"}, {"3", "voucher", "new"}}));
  EXPECT_EQ(QueryRows(folder.DatabaseFile(), "select markerseq, keyid from auditkeyed"), (TRows{{"2", key.Id()}}));
  {
    db::TTransaction look(attachment, true);
    EXPECT_EQ(Kinds(audit::CheckBooks(look, std::nullopt, &key)), std::vector<std::string>{});
    // Without the key, or with another, the keyed part cannot be checked.
    EXPECT_EQ(Kinds(audit::CheckBooks(look, std::nullopt)), std::vector<std::string>{"audit-chain 2"});
    EXPECT_EQ(Kinds(audit::CheckBooks(look, std::nullopt, &otherKey)), std::vector<std::string>{"audit-chain 2"});
  }

  // Nobody seals into it without its key: the entry waits.
  for (const audit::TChainKey* wrong : {static_cast<const audit::TChainKey*>(nullptr), &otherKey}) {
    EXPECT_THROW(StageAndSeal(attachment, "refused", wrong), std::runtime_error);
  }
  EXPECT_EQ(QueryRows(folder.DatabaseFile(), "select count(*) from auditpending"), (TRows{{"2"}}));
  EXPECT_EQ(audit::SealPending(attachment, &key), 2u);

  // A keyed entry recomputed with the plain hash, as a writer without the key would, does not check.
  db::TTransaction read(attachment, true);
  db::TStatement entry(read, std::string("select ") + audit::kEntryColumns + " from auditlog where seq = 3");
  entry.Open();
  ASSERT_TRUE(entry.Fetch());
  audit::TStoredEntry forged = audit::ReadEntry(entry);
  entry.Close();
  read.Commit();
  forged.Changes = "<change><field>date</field><new>2020-01-01</new></change>";
  ExecuteSql(folder.DatabaseFile(), "update auditlog set changes = ?, hash = ? where seq = 3",
             {*forged.Changes, audit::EntryHash(forged)});
  db::TTransaction look(attachment, true);
  EXPECT_EQ(Kinds(audit::CheckBooks(look, std::nullopt, &key)), std::vector<std::string>{"audit-chain 3"});
}

// A new chain is keyed from its first entry; the entry's time may not go backwards.
TEST(AuditChainTest, ANewChainIsKeyedFromTheStartAndAnEntryBackInTimeIsAFinding) {
  TProgramFolder folder;
  auto attachment = db::TAttachment::Open(folder.DatabaseFile().string());
  const audit::TChainKey key(audit::NewChainKeyBytes());
  StageAndSeal(attachment, "A", &key);
  ExecuteSql(folder.DatabaseFile(),
             "insert into auditpending (ticket, \"AT\", username, entity, entitykey) "
             "values (gen_id(auditpending_ticket, 1), '2001-02-03 04:05:06', 'ghost', 'account', '1')");
  // Requests side by side may come a moment out of order: no finding.
  ExecuteSql(folder.DatabaseFile(),
             "insert into auditpending (ticket, \"AT\", username, entity, entitykey) "
             "values (gen_id(auditpending_ticket, 1), dateadd(-1 minute to (select max(\"AT\") from auditlog)), 'x', 'account', '2')");
  audit::SealPending(attachment, &key);
  EXPECT_EQ(QueryRows(folder.DatabaseFile(), "select seq, entitykey from auditlog order by seq"),
            (TRows{{"1", "A"}, {"2", "1"}, {"3", "2"}}));
  db::TTransaction look(attachment, true);
  const auto findings = audit::CheckBooks(look, std::nullopt, &key);
  EXPECT_EQ(Kinds(findings), std::vector<std::string>{"audit-time 2"});
}

}  // namespace
}  // namespace qv::test
