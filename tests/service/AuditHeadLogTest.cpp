// The audit chain's heads in main.log: the head line's form, finding the last one from the end of
// a real log file (lines across read chunks, lines that only look like heads), and the watch that
// writes the head every interval and at the stop and notices a chain cut while it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "processor/audit/AuditChain.h"
#include "processor/db/Attachment.h"
#include "processor/db/Transaction.h"
#include "service/AuditHeadLog.h"
#include "service/AuditWatch.h"
#include "service/LogFile.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/TempFolder.h"

namespace qv::test {
namespace {

const std::string kHashA(64, 'a');
const std::string kHashB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kTime = "Tue Mar  2 09:05:03 2021";

std::string Line(const std::string& message) { return std::string(kTime) + " - " + message + " \n"; }

TEST(AuditHeadLogTest, HeadLinesAreReadExactly) {
  EXPECT_EQ(HeadMessage({12, kHashB}), "Audit chain head: seq 12 hash " + kHashB);
  struct TCase {
    std::string Line;
    std::optional<audit::TChainHead> Head;
  };
  const TCase kCases[] = {
      {Line("Audit chain head: seq 12 hash " + kHashB), audit::TChainHead{12, kHashB}},
      {Line("Audit chain head: seq 0 hash " + std::string(audit::kNoHash)), audit::TChainHead{}},
      {std::string(kTime) + " - Audit chain head: seq 12 hash " + kHashB + "\n", std::nullopt},  // no trailing blank
      {Line("Audit chain head: seq 12 hash " + kHashB.substr(1)), std::nullopt},       // 63 digits
      {Line("Audit chain head: seq 12 hash " + std::string(64, 'A')), std::nullopt},   // upper case
      {Line("Audit chain head: seq -1 hash " + kHashB), std::nullopt},
      {Line("Audit chain head: seq 1x hash " + kHashB), std::nullopt},
      {Line("x Audit chain head: seq 12 hash " + kHashB), std::nullopt},  // not the whole message
      {"Audit chain head: seq 12 hash " + kHashB + " \n", std::nullopt},  // no time
  };
  for (const TCase& c : kCases) EXPECT_EQ(ParseHeadLine(c.Line), c.Head) << c.Line;
}

TEST(AuditHeadLogTest, TheLastHeadIsFoundFromTheEndOfTheFile) {
  TTempFolder folder;
  const auto log = folder / "main.log";
  EXPECT_EQ(LastHeadInLog(log), std::nullopt);  // no file

  std::string text = Line("Initializing Quorvane server") + Line(HeadMessage({3, kHashA}));
  text += Line(std::string(200 * 1024, 'x'));  // longer than a read chunk
  text += Line(HeadMessage({7, kHashB}));
  text += Line(std::string(70 * 1024, 'y') + "Audit chain head: seq 9 hash " + kHashA);  // only looks like one
  text += Line("Audit chain head: seq 8 hash " + kHashA + "0");
  WriteFile(log, text);
  EXPECT_EQ(LastHeadInLog(log), (audit::TChainHead{7, kHashB}));

  WriteFile(log, Line(HeadMessage({4, kHashA})).substr(0, Line(HeadMessage({4, kHashA})).size() - 1));  // no line end
  EXPECT_EQ(LastHeadInLog(log), (audit::TChainHead{4, kHashA}));
  WriteFile(log, Line("nothing here"));
  EXPECT_EQ(LastHeadInLog(log), std::nullopt);
}

// A head log that keeps its lines in memory.
struct TLines {
  std::mutex Lock;
  std::vector<std::string> Lines;
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> hold(Lock);
    Lines.push_back(line);
  }
  std::size_t Count(const std::string& text) {
    std::lock_guard<std::mutex> hold(Lock);
    std::size_t n = 0;
    for (const auto& l : Lines) n += l.find(text) != std::string::npos;
    return n;
  }
};

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

audit::TChainHead AppendOne(const std::filesystem::path& db) {
  auto attachment = db::TAttachment::Open(TestDatabase(db));
  db::TTransaction tr(attachment);
  const audit::TEntryText entry{"option", "k", "<change><field>rvalue</field><new>v</new></change>"};
  audit::AppendEntries(tr, {"1", "admin", "127.0.0.1", "/ModifyOptions"}, {&entry, 1});
  tr.Commit();
  audit::SealPending(attachment);
  db::TTransaction look(attachment, true);
  return audit::ReadHead(look);
}

TEST(AuditWatchTest, WritesTheHeadEachIntervalAndAtTheStopAndNoticesACut) {
  TProgramFolder folder;
  const audit::TChainHead first = AppendOne(folder.DatabaseFile());
  const audit::TChainHead second = AppendOne(folder.DatabaseFile());
  TLines lines;
  TAuditHeadLog log([&](const std::string& line) { lines.Add(line); });
  auto pool = std::make_shared<db::TAttachmentPool>(TestDatabase(folder.DatabaseFile()), 1);
  TAuditWatch watch(log, pool, std::chrono::seconds(1));
  watch.Start();
  const std::string secondLine = HeadMessage(second);
  ASSERT_TRUE(WaitFor([&] { return lines.Count(secondLine) >= 2; }));
  EXPECT_EQ(log.TrustedHead(), second);

  // The last entry cut off while running: the next look warns, keeps the head it trusted and
  // writes no head from the cut chain.
  ExecuteSql(folder.DatabaseFile(), "delete from auditlog where seq = 2");
  ASSERT_TRUE(WaitFor([&] { return lines.Count("Audit trail warning: the chain no longer holds the head") >= 1; }));
  const std::string notWritten = "Audit chain head not written: the trail has findings an administrator has not "
                                 "acknowledged (seq 1 hash " + first.Hash + ")";
  ASSERT_TRUE(WaitFor([&] { return lines.Count(notWritten) >= 1; }));
  EXPECT_EQ(log.TrustedHead(), second);
  EXPECT_EQ(lines.Count(HeadMessage(first)), 0u);
  ASSERT_EQ(log.Remembered().size(), 1u);
  EXPECT_EQ(log.Remembered()[0].Kind, "audit-head");

  watch.Stop();  // the timer ends first, then the head is looked at once more
  EXPECT_EQ(lines.Lines.back(), notWritten);
  // A restore's new chain is trusted whatever came before.
  log.WriteHead(first, true);
  EXPECT_EQ(log.TrustedHead(), first);
}

// The state file beside the key outlives the run: the trusted head and the findings come back
// at the next load (whatever main.log says), until they are acknowledged.
TEST(AuditHeadLogTest, TheStateFileKeepsTheTrustedHeadAndTheFindingsUntilAcknowledged) {
  TTempFolder folder("qvstate");
  const std::filesystem::path log = folder / "main.log";
  const std::filesystem::path state = folder / "audit.state";
  const std::string kHashA(64, 'a'), kHashB(64, 'b'), kHashC(64, 'c');
  TLines lines;
  {
    TAuditHeadLog heads([&](const std::string& line) { lines.Add(line); });
    heads.Load(log, state);
    heads.WriteHead({3, kHashA}, false);
    heads.Remember({{"audit-chain", "2", "hash x is not the entry's seal"}, {"unbalanced-journal", "JV-1", ""}});
  }
  EXPECT_EQ(std::filesystem::status(state).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  WriteFile(log, "Fri Dec 18 03:00:00 2026 - " + HeadMessage({9, kHashB}) + " \n");  // main.log rewritten

  TAuditHeadLog heads([&](const std::string& line) { lines.Add(line); });
  heads.Load(log, state);
  EXPECT_EQ(heads.TrustedHead(), (audit::TChainHead{3, kHashA}));
  EXPECT_EQ(heads.Remembered(), (std::vector<audit::TFinding>{{"audit-chain", "2", "hash x is not the entry's seal"}}));
  EXPECT_EQ(lines.Count("Audit trail warning: 1 finding awaits an administrator's acknowledgement "
                        "(/AcknowledgeAuditFinding): audit-chain 2"), 1u);
  heads.WriteHead({4, kHashB}, false);
  EXPECT_EQ(lines.Count(HeadMessage({4, kHashB})), 0u);
  EXPECT_EQ(heads.TrustedHead(), (audit::TChainHead{3, kHashA}));

  heads.Acknowledge({5, kHashC});
  EXPECT_TRUE(heads.Remembered().empty());
  EXPECT_EQ(lines.Count(HeadMessage({5, kHashC})), 1u);
  TAuditHeadLog again([&](const std::string& line) { lines.Add(line); });
  again.Load(log, state);
  EXPECT_EQ(again.TrustedHead(), (audit::TChainHead{5, kHashC}));
  EXPECT_TRUE(again.Remembered().empty());
}

}  // namespace
}  // namespace qv::test
