// "/CheckBooks" through the real service: every kind of finding from a small database made by
// another program (without the keys that would refuse such rows), changes to the trail made
// behind the service's back with isql while it was stopped, and the check after a restore.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "platform/ProgramRun.h"
#include "processor/audit/AuditChain.h"
#include "processor/backup/ServerBackup.h"
#include "processor/db/Attachment.h"
#include "processor/db/Transaction.h"
#include "processor/setup/DatabaseSetup.h"
#include "processor/xml/ReplyDocument.h"
#include "service/AuditHeadLog.h"
#include "tests/support/AuditTrailReader.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/ServerFixture.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// The original schema without the voucher tables' keys, as another program may have made it.
void CreateLooseDatabase(const fs::path& file) {
  // Each schema statement is rewritten before it runs: the master table's primary key and the
  // detail tables' reference to their master both become a plain INTEGER column, so the rows below
  // can hold duplicate voucher numbers and lines that name no voucher.
  auto att = db::TAttachment::Create(file.string());
  // \s+ lets any run of spaces between the column name and its type match, so the pattern does not
  // depend on how the schema text is aligned.
  const std::regex masterKey(R"(voucherno\s+INTEGER NOT NULL PRIMARY KEY)");
  // \w+ stands for any master table name, so one pattern strips the reference from every detail
  // table that uses this form.
  const std::regex lineKey(R"(voucherno\s+INTEGER NOT NULL REFERENCES \w+ \(voucherno\))");
  for (std::string sql : SchemaStatements()) {
    // A statement that matches neither pattern passes through unchanged.
    sql = std::regex_replace(std::regex_replace(sql, masterKey, "voucherno INTEGER"), lineKey, "voucherno INTEGER");
    att.ExecuteImmediate(sql);
  }
}

// Statements run one by one in the order given, which matters where a later insert selects a row
// made by an earlier one, such as Cash taking the id of Assets as its pcode.
void RunSql(const fs::path& db, const std::vector<std::string>& statements) {
  for (const std::string& sql : statements) ExecuteSql(db, sql);
}

std::string Login(TServerFixture& server) { return ServiceLogin(server, kAdminUser, kAdminPassword); }

// Posts an empty request in the session and parses the reply into its Ok flag and its ordered list
// of findings.
TBooksCheck Check(TServerFixture& server, const std::string& session) {
  return ParseBooksCheck(server.Post("/CheckBooks", InSession(session, "")).Body);
}

TEST(BooksCheckTest, EveryKindOfFindingInASmallDatabase) {
  TTempFolder home("qvhome");
  // The database folder has to exist before the file can be created inside it.
  fs::create_directories(home / "database");
  const fs::path db = home / "database" / "QUORVANE";
  // The database is made and filled before any server starts, so the service first opens it with
  // these rows already in place.
  CreateLooseDatabase(db);
  // Account 1-2 is given pcode 999, an id no account has, which is what the missing-parent finding
  // reports as "parent id 999".
  RunSql(db, {
      "insert into users (username, password, isenabled, userlevel) values ('admin', 'admin-Secret1', 1, 1)",
      // with rights off the books check is for holders of the Administrator role
      "insert into qvroles (rollid, roll) values (1, 'Administrator')",
      "insert into qvrolesassigned (rollid, userid) select 1, userid from users where username = 'admin'",
      "insert into accmain (pcode, acccode, accname, orderkey) values (0, '1', 'Assets', '0001')",
      "insert into accmain (pcode, acccode, accname, orderkey) values (0, '3', 'Equity', '0003')",
      "insert into accmain (pcode, acccode, accname, orderkey) select id, '1-1', 'Cash', '00010001' from accmain where acccode = '1'",
      "insert into accmain (pcode, acccode, accname, orderkey) values (999, '1-2', 'Bank', '00010002')",
      // DV-1 has a line on an account that does not exist; DV-2 is there twice.
      "insert into dvmaster (voucherno, voucherdate) values (1, '2024-01-02')",
      "insert into dvdetail (voucherno, acccode, debit) values (1, '1-1', 10)",
      "insert into dvdetail (voucherno, acccode, debit) values (1, '9-9', 5)",
      "insert into dvmaster (voucherno, voucherdate) values (2, '2024-01-03')",
      "insert into dvmaster (voucherno, voucherdate) values (2, '2024-01-04')",
      "insert into dvdetail (voucherno, acccode, debit) values (2, '1-1', 3)",
      // CV-3 has no lines; two lines name CV-44, which is gone.
      "insert into cvmaster (voucherno, voucherdate) values (3, '2024-01-05')",
      "insert into cvdetail (voucherno, acccode, credit) values (44, '1-1', 1)",
      "insert into cvdetail (voucherno, acccode, credit) values (44, '1-1', 2)",
      // JV-5 does not balance, JV-6 does.
      "insert into jvmaster (voucherno, voucherdate) values (5, '2024-01-06')",
      "insert into jvdetail (voucherno, acccode, debit, credit) values (5, '1-1', 100, 0)",
      "insert into jvdetail (voucherno, acccode, debit, credit) values (5, '1-2', 0, 90)",
      "insert into jvmaster (voucherno, voucherdate) values (6, '2024-01-07')",
      "insert into jvdetail (voucherno, acccode, debit, credit) values (6, '1-1', 50, 0)",
      "insert into jvdetail (voucherno, acccode, debit, credit) values (6, '1-2', 0, 50)",
  });

  TServerFixture server(home.Path());
  server.Start();  // the start gives the database the trail's table
  const TBooksCheck check = Check(server, Login(server));
  // Ok is "0" whenever there is at least one finding.
  EXPECT_EQ(check.Ok, "0");
  // The vectors are compared element by element, so the order of the findings matters, and it is
  // not the order of the inserts. The detail of a duplicate gives the number of masters (2
  // vouchers) and that of an orphan the number of lines (2 lines).
  EXPECT_EQ(check.Findings, (std::vector<TBookFinding>{
                                {"unbalanced-journal", "JV-5", "debit 100.00, credit 90.00"},
                                {"line-unknown-account", "DV-1", "9-9"},
                                {"voucher-without-lines", "CV-3", ""},
                                {"duplicate-voucher-number", "DV-2", "2 vouchers"},
                                {"orphan-line", "CV-44", "2 lines"},
                                {"missing-parent", "1-2", "parent id 999"},
                            }));
  // The check changes nothing.
  EXPECT_EQ(QueryRows(db, "select count(*) from auditlog"), (TRows{{"0"}}));
  // Both DV-2 masters are still there beside DV-1: the check neither merges nor removes the
  // duplicate.
  EXPECT_EQ(QueryRows(db, "select count(*) from dvmaster"), (TRows{{"3"}}));
}

// --- The trail changed behind the service's back while it was stopped ---

// Runs statements through isql, as an administrator with the file would.
void Isql(const fs::path& db, const std::string& statements) {
  TTempFolder scripts("qvisql");
  // The script ends with its own commit, so the change is committed by the time isql ends.
  WriteFile(scripts / "change.sql", statements + "\ncommit;\n");
  // The change is made as SYSDBA, and that user name is what the outside-change findings later
  // report.
  const auto run = os::RunProgram({"/usr/bin/isql-fb", "-q", "-user", "SYSDBA", "-i", (scripts / "change.sql").string(), db.string()});
  // A failed statement is caught from its text in the output as well as from the result of the
  // run.
  ASSERT_TRUE(run.Succeeded() && run.Output.find("Statement failed") == std::string::npos) << run.Output;
}

// Rewrites the chain from seq 2 on with other changes and hashes that fit them, computed as the
// code of an unkeyed chain computed them (plain SHA-256): a writer with the database but without
// the audit key. The chain no longer holds the head written down, and its seq 2 is no seal.
void RewriteChainFromTwo(const fs::path& db) {
  // Entry 1 is kept as the base that the new entry chains from.
  ExecuteSql(db, "delete from auditlog where seq >= 2");
  // The keyed markers are saved first so that they can be put back once the unkeyed entry is
  // sealed.
  const TRows keyed = QueryRows(db, "select markerseq, keyid from auditkeyed");
  ExecuteSql(db, "delete from auditkeyed");  // the unkeyed sealing, as before the key
  {
    auto attachment = db::TAttachment::Open(db.string());
    db::TTransaction tr(attachment);
    const audit::TEntryText entry{"voucher", "JV-99", "<change><field>date</field><new>2031-01-01</new></change>"};
    audit::AppendEntries(tr, {"1", "admin", "127.0.0.1", "/CreateJournalVoucher"}, {&entry, 1});
    // The entry is committed before it is sealed, and the sealing works on the attachment rather
    // than on this transaction.
    tr.Commit();
    audit::SealPending(attachment);
  }
  // With the markers back, the new seq 2 is checked against the key and fails (audit-chain 2), and
  // because the chain now ends at 2, the head seq 3 written down is missing (audit-head 3).
  for (const auto& row : keyed) ExecuteSql(db, "insert into auditkeyed (markerseq, keyid) values (?, ?)", {row[0], row[1]});
}

struct TTamperCase {
  const char* Name;
  std::function<void(const fs::path& db)> Tamper;
  std::vector<TBookFinding> Findings;  // detail left empty: only kind and key are compared
  // Whether the next start must log the head warning in main.log and in the event log.
  bool WarnedAtStart;
};

// gtest prints a parameter with this function, so a failure names the case instead of dumping its
// bytes.
void PrintTo(const TTamperCase& c, std::ostream* out) { *out << c.Name; }

class TamperedTrail : public ::testing::TestWithParam<TTamperCase> {};

TEST_P(TamperedTrail, IsFoundByTheCheckAndTheHeadAtStart) {
  const TTamperCase& c = GetParam();
  TProgramFolder folder;
  {
    // This server lives only within the braces, and its stop writes the head down before the trail
    // is changed.
    TServerFixture server(folder.Home());
    server.Start();
    const std::string session = Login(server);
    // Three vouchers give the trail entries 1 to 3, dated 2031-01-01 to 2031-01-03.
    for (int i = 1; i <= 3; ++i) {
      ASSERT_EQ(server.Post("/CreateJournalVoucher",
                            InSession(session, "<date>2031-01-0" + std::to_string(i) + "</date><details><detail><acccode>1</acccode></detail></details>"))
                    .Body,
                xml::kSuccessFixed);
    }
  }  // stopped: the head seq 3 is in main.log
  // The change is made while no server is running.
  c.Tamper(folder.DatabaseFile());

  TTempFolder events("qvevents");
  ::setenv("QUORVANE_EVENTLOG", (events / "events.log").c_str(), 1);
  // The event log variable is set only around this start, so the start's warnings, and nothing
  // from later fixtures, go to this file.
  TServerFixture server(folder.Home());
  server.Start();
  ::unsetenv("QUORVANE_EVENTLOG");
  const std::string warning = "Audit trail warning: the chain no longer holds the head main.log names";
  // Both outcomes are checked: the warning must be there in the warned cases and absent in the
  // others.
  EXPECT_EQ(server.Log().find(warning) != std::string::npos, c.WarnedAtStart) << server.Log();
  // The event log entry must be a QuorvaneServer warning that carries the same text as the
  // main.log line.
  EXPECT_EQ(ReadFile(events / "events.log").find("QuorvaneServer\twarning\t0\t2\t" + warning) != std::string::npos,
            c.WarnedAtStart);

  const TBooksCheck check = Check(server, Login(server));
  EXPECT_EQ(check.Ok, "0");
  std::vector<TBookFinding> found;
  // Details are cleared before the comparison, so only kind and key are compared.
  for (const TBookFinding& f : check.Findings) found.push_back({f.Kind, f.Key, ""});
  EXPECT_EQ(found, c.Findings);
}

// The name generator uses each case's Name, so each instantiated test is named after its case.
INSTANTIATE_TEST_SUITE_P(
    BooksCheckTest, TamperedTrail,
    ::testing::Values(
        TTamperCase{"EntryRewritten",
                    [](const fs::path& db) {
                      // Entry 3 keeps its stored hash here, so the head written down still holds
                      // and only seq 2 is found. Only the cases that take seq 3 away, by cutting
                      // it off or by rewriting the chain, are warned at start.
                      Isql(db, "update auditlog set changes = '<change><field>date</field><new>2030-12-31</new></change>' where seq = 2;");
                    },
                    {{"audit-chain", "2", ""}}, false},
        TTamperCase{"EntryRemovedInTheMiddle", [](const fs::path& db) { Isql(db, "delete from auditlog where seq = 2;"); },
                    {{"audit-chain", "2", ""}}, false},
        TTamperCase{"LastEntryCutOff", [](const fs::path& db) { Isql(db, "delete from auditlog where seq = 3;"); },
                    {{"audit-head", "3", ""}}, true},
        TTamperCase{"ChainRewrittenToFit", RewriteChainFromTwo, {{"audit-chain", "2", ""}, {"audit-head", "3", ""}}, true}),
    [](const auto& info) { return std::string(info.param.Name); });

// --- Account totals changed behind the service's back ---

TEST(BooksCheckTest, StaleTotalsAreFoundPerAccountAndFixedByARebuild) {
  TProgramFolder folder(true);
  const fs::path db = folder.DatabaseFile();
  TServerFixture server(folder.Home());
  server.Start();
  const std::string session = Login(server);
  auto call = [&](const std::string& path, const std::string& content) {
    return server.Post(path, InSession(session, content)).Body;
  };
  // One debit line of 7.25 on account 1-2.
  const std::string line = "<details><detail><acccode>1-2</acccode><amount>7.25</amount></detail></details>";
  // The 29 February date puts the line in the month bucket 2024-02-01.
  ASSERT_EQ(call("/CreateDebitVoucher", "<date>2024-02-29</date>" + line), xml::kSuccessFixed);
  // The books are clean before the totals are touched, so every later finding comes from the
  // changes below.
  ASSERT_EQ(Check(server, session).Findings, std::vector<TBookFinding>{});
  // The report is kept as a reference for how the books read while the totals are right.
  const std::string balances = call("/ReportBalanceSheet", "<from>2024-01-01</from><to>2024-12-31</to>");

  // A month of 1-2 off by one, a day of 5-1 gone, an undated bucket that no line has, and a
  // pending row that no line stands behind.
  RunSql(db, {"update acctotals set debit = debit + 1 where acccode = '1-2' and grain = 'M' and bucket = '2024-02-01'",
              "insert into acctotals (grain, bucket, acccode, debit, credit) values ('N', null, '4-1', 0, 3)",
              "insert into acctotalspending (acccode, voucherdate, debit, credit) values ('5-1', '2024-03-03', 2, 0)"});
  const TBooksCheck stale = Check(server, session);
  EXPECT_EQ(stale.Ok, "0");
  // Only one bucket is shown per account; a pending row for 5-1 counts in its day, month and year,
  // hence "3 buckets differ". 1-2's day and year buckets were left alone, so only its month
  // differs.
  EXPECT_EQ(stale.Findings, (std::vector<TBookFinding>{
                                {"stale-totals", "1-2", "month 2024-02-01: totals debit 8.25, credit 0.00; lines debit 7.25, credit 0.00"},
                                {"stale-totals", "4-1", "undated: totals debit 0.00, credit 3.00; lines debit 0.00, credit 0.00"},
                                {"stale-totals", "5-1", "day 2024-03-03: totals debit 2.00, credit 0.00; lines debit 0.00, "
                                                        "credit 0.00 (3 buckets differ)"},  // its day, month and year
                            }));
  // The report reads the totals, so the stale buckets change what it says.
  EXPECT_NE(call("/ReportBalanceSheet", "<from>2024-01-01</from><to>2024-12-31</to>"), balances);

  // The rebuild says what it changed: the five buckets the check found.
  const std::string rebuilt = call("/RebuildTotals", "");
  // Five buckets change: 1 for 1-2, 1 for 4-1 and 3 for 5-1. rfind at position 0 tests that the
  // reply starts with the 1-2 month going back from 8.25 to 7.25.
  EXPECT_EQ(rebuilt.rfind("<RebuildTotalsReply><isSuccess>1</isSuccess><changed>5</changed><Changes><Change>"
                          "<acccode>1-2</acccode><bucket>month 2024-02-01</bucket><olddebit>8.25</olddebit>"
                          "<oldcredit>0.00</oldcredit><debit>7.25</debit><credit>0.00</credit></Change>",
                          0),
            0u)
      << rebuilt;
  EXPECT_NE(rebuilt.find("<Change><acccode>5-1</acccode><bucket>year 2024-01-01</bucket><olddebit>2.00</olddebit>"),
            std::string::npos)
      << rebuilt;
  // more 0 says that the list of changes is complete.
  EXPECT_TRUE(rebuilt.ends_with("</Changes><more>0</more></RebuildTotalsReply>")) << rebuilt;
  EXPECT_EQ(Check(server, session).Findings, std::vector<TBookFinding>{});
  // A second rebuild finds nothing to change, and its reply has no Changes element.
  EXPECT_EQ(call("/RebuildTotals", ""), "<RebuildTotalsReply><isSuccess>1</isSuccess><changed>0</changed></RebuildTotalsReply>");
  // After the rebuild, the report reads exactly as it did before the totals were changed.
  EXPECT_EQ(call("/ReportBalanceSheet", "<from>2024-01-01</from><to>2024-12-31</to>"), balances);
  const TTrailPage trail = ParseAuditTrail(call("/GetAuditTrail", ""));
  ASSERT_FALSE(trail.Entries.empty());
  // The rebuild is recorded in the trail as an entry of its own.
  EXPECT_EQ(trail.Entries.back().Operation, "/RebuildTotals");
  EXPECT_EQ(trail.Entries.back().Entity, "totals");
}

// --- Restores ---

TEST(BooksCheckTest, ARestoreRecordsItselfInTheRestoredChainAndLogsTheCheck) {
  TProgramFolder folder;
  TServerFixture server(folder.Home());
  server.Start();
  const std::string session = Login(server);
  auto call = [&](const std::string& path, const std::string& content) {
    return server.Post(path, InSession(session, content)).Body;
  };
  const std::string line = "<details><detail><acccode>1</acccode><amount>2</amount></detail></details>";
  ASSERT_EQ(call("/CreateDebitVoucher", "<date>2031-04-01</date>" + line), xml::kSuccessFixed);
  ASSERT_EQ(call("/RequestBackup", ""), "<RequestBackupReply><isSuccess>1</isSuccess></RequestBackupReply>");
  // The backups folder holds only this one backup, so its first entry gives the backup's name.
  const std::string backup = fs::directory_iterator(folder.Home() / "database" / "backups")->path().filename().string();
  // This second voucher comes after the backup, so the restore takes it away together with its
  // trail entry.
  ASSERT_EQ(call("/CreateDebitVoucher", "<date>2031-04-02</date>" + line), xml::kSuccessFixed);

  ASSERT_EQ(call("/RequestRestore", "<restore>" + backup + "</restore>"), "<RequestRestoreReply><isSuccess>1</isSuccess></RequestRestoreReply>");
  TTrailPage trail = ParseAuditTrail(call("/GetAuditTrail", ""));
  ASSERT_EQ(trail.Entries.size(), 2u);  // the backup holds the first voucher's entry, not its own
  EXPECT_EQ(trail.Entries[0].Operation, "/CreateDebitVoucher");
  const TTrailEntry& restore = trail.Entries[1];
  EXPECT_EQ(restore.Operation, "/RequestRestore");
  EXPECT_EQ(restore.Entity, "restore");
  EXPECT_EQ(restore.EntityKey, backup);
  EXPECT_EQ(restore.UserName, kAdminUser);
  EXPECT_EQ(restore.Address, "127.0.0.1");
  EXPECT_EQ(restore.Changes, "<change><field>name</field><new>" + backup + "</new></change>");
  // The head written after the restore is seq 2, the restore's own entry, with that entry's hash.
  EXPECT_TRUE(server.Log().find("Audit chain head: seq 2 hash " + restore.Hash + " \n") != std::string::npos);
  EXPECT_TRUE(server.Log().find("Books check after the restore of " + backup + ": no findings \n") != std::string::npos);
  EXPECT_EQ(Check(server, session).Findings, std::vector<TBookFinding>{});  // the restored chain is the trusted one now

  // A backup from before the trail existed gets the trail's table and the restore as its first entry.
  // With the database on a server the backup is that server's backup stream of such a database.
  const fs::path legacy = folder.Home() / "database" / "backups" / "legacy";
  // Without a database server, the legacy database file is written straight into the backups
  // folder. With one, it is built elsewhere and turned into a backup stream below.
  const fs::path made = ServerModeTests() ? folder.Home() / "legacy.fdb" : legacy;
  {
    auto att = db::TAttachment::Create(made.string());
    for (const std::string& sql : SchemaStatements()) att.ExecuteImmediate(sql);
  }
  // The session's user (id 1) is there as it is in the live books (a session lives only while its
  // row does) and holds the Administrator role, so it may read the trail.
  const std::string password = QueryRows(folder.DatabaseFile(), "select password from users where userid = 1").at(0).at(0);
  // JV-1 has a debit of 1, no credit and a line on the unknown account 'x', which gives the two
  // findings expected in the log.
  RunSql(made, {"insert into users (userid, username, password, isenabled) values (1, '" + std::string(kAdminUser) +
                    "', '" + password + "', 1)",
                "insert into qvroles (rollid, roll) values (1, 'Administrator')",
                "insert into qvrolesassigned (rollid, userid) values (1, 1)",
                "insert into jvmaster (voucherno, voucherdate) values (1, '2020-01-01')",
                "insert into jvdetail (voucherno, acccode, debit, credit) values (1, 'x', 1, 0)"});
  if (ServerModeTests()) backup::TakeServerBackup(TestDatabase(made), legacy);
  ASSERT_EQ(call("/RequestRestore", "<restore>legacy</restore>"), "<RequestRestoreReply><isSuccess>1</isSuccess></RequestRestoreReply>");
  trail = ParseAuditTrail(call("/GetAuditTrail", ""));
  // The legacy backup had no trail, so the restore is its only entry and is numbered 1.
  ASSERT_EQ(trail.Entries.size(), 1u);
  EXPECT_EQ(trail.Entries[0].Seq, "1");
  EXPECT_EQ(trail.Entries[0].EntityKey, "legacy");
  EXPECT_TRUE(server.Log().find("Books check after the restore of legacy: 2 findings (unbalanced-journal 1, "
                                "line-unknown-account 1) \n") != std::string::npos)
      << server.Log();
}

// --- Distrust remembered, time order, changes around the service, the acknowledgement ---

std::vector<TBookFinding> KindsAndKeys(const TBooksCheck& check) {
  std::vector<TBookFinding> found;
  for (const TBookFinding& f : check.Findings) found.push_back({f.Kind, f.Key, ""});
  return found;
}

// The reason is put into the request as it stands, so callers pass text that is already escaped
// for XML.
std::string Acknowledge(TServerFixture& server, const std::string& session, const std::string& reason) {
  return server.Post("/AcknowledgeAuditFinding", InSession(session, "<reason>" + reason + "</reason>")).Body;
}

// Three journal vouchers through the service, then stopped: the head seq 3 is written down.
audit::TChainHead ThreeVouchersAndStop(const TProgramFolder& folder) {
  TServerFixture server(folder.Home());
  server.Start();
  const std::string session = Login(server);
  for (int i = 1; i <= 3; ++i) {
    // Each voucher is balanced: 10 debited on account 1 and 10 credited on account 3.
    EXPECT_EQ(server.Post("/CreateJournalVoucher",
                          InSession(session, "<date>2031-01-0" + std::to_string(i) +
                                                 "</date><details><detail><acccode>1</acccode><amountdb>10</amountdb>"
                                                 "<amountcr>0</amountcr></detail><detail><acccode>3</acccode>"
                                                 "<amountdb>0</amountdb><amountcr>10</amountcr></detail></details>"))
                  .Body,
              xml::kSuccessFixed);
  }
  // Stopping writes the head, seq 3, to main.log.
  server.Stop();
  // With no head in the log, a default head is returned, and callers then catch it through its
  // Seq.
  return LastHeadInLog(server.LogFile()).value_or(audit::TChainHead{});
}

TEST(AuditEvidenceTest, ARecomputedChainStaysFoundOverRestartsUntilAnAdministratorAcknowledgesIt) {
  TProgramFolder folder;
  const audit::TChainHead written = ThreeVouchersAndStop(folder);
  ASSERT_EQ(written.Seq, 3);
  const fs::path keyFile = folder.Home() / "audit.key";
  ASSERT_TRUE(fs::exists(keyFile));
  // The key file is readable and writable by its owner alone.
  EXPECT_EQ(fs::status(keyFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  RewriteChainFromTwo(folder.DatabaseFile());

  const std::vector<TBookFinding> expected = {{"audit-chain", "2", ""}, {"audit-head", "3", ""}};
  // The same two findings must come back on each of three starts. The first start is the one that
  // finds them, so the notice that they await acknowledgement is checked only from the second
  // start on.
  for (int start = 1; start <= 3; ++start) {
    TServerFixture server(folder.Home());
    server.Start();
    EXPECT_EQ(KindsAndKeys(Check(server, Login(server))), expected) << "start " << start;
    if (start > 1) {
      EXPECT_NE(server.Log().find("Audit trail warning: 2 findings await an administrator's acknowledgement "
                                  "(/AcknowledgeAuditFinding): audit-head 3, audit-chain 2"),
                std::string::npos)
          << server.Log();
    }
    server.Stop();
    // No head is written from the doubtful chain: the last one is still the true one.
    EXPECT_EQ(LastHeadInLog(server.LogFile()), written) << "start " << start;
  }
  // The state file that carries the distrust across restarts is readable and writable by its owner
  // alone.
  const auto state = fs::status(folder.Home() / "audit.state").permissions() & fs::perms::all;
  EXPECT_EQ(state, fs::perms::owner_read | fs::perms::owner_write);

  TServerFixture server(folder.Home());
  server.Start();
  const std::string session = Login(server);
  // A reason made only of blanks is refused.
  EXPECT_EQ(Acknowledge(server, session, " "),
            "<AcknowledgeAuditFindingReply><isSuccess>0</isSuccess><error>A reason is required</error></AcknowledgeAuditFindingReply>");
  // The reason is stored exactly as it was sent, entity included, and it acknowledges both
  // findings.
  EXPECT_EQ(Acknowledge(server, session, "Test data rewritten on purpose &amp; checked"),
            "<AcknowledgeAuditFindingReply><isSuccess>1</isSuccess><acknowledged>2</acknowledged></AcknowledgeAuditFindingReply>");
  const TBooksCheck after = Check(server, session);
  EXPECT_EQ(after.Ok, "1");
  EXPECT_EQ(after.Findings, std::vector<TBookFinding>{});
  const TTrailPage trail = ParseAuditTrail(server.Post("/GetAuditTrail", InSession(session, "")).Body);
  ASSERT_FALSE(trail.Entries.empty());
  const TTrailEntry& ack = trail.Entries.back();
  EXPECT_EQ(ack.Operation, "/AcknowledgeAuditFinding");
  EXPECT_EQ(ack.Entity, "auditfinding");
  EXPECT_EQ(ack.UserName, kAdminUser);
  // The entry records the reason, the findings acknowledged and the through value.
  EXPECT_EQ(ack.Changes, "<change><field>reason</field><new>Test data rewritten on purpose &amp; checked</new></change>"
                         "<change><field>findings</field><new>audit-chain 2; audit-head 3</new></change>"
                         "<change><field>through</field><new>2</new></change>");
  // Nothing left to acknowledge, and the next start trusts the chain again.
  EXPECT_EQ(Acknowledge(server, session, "again"),
            "<AcknowledgeAuditFindingReply><isSuccess>0</isSuccess><error>There is no audit finding to acknowledge</error></AcknowledgeAuditFindingReply>");
  server.Stop();
  // The size of the log so far lets the next search begin after these lines, so only the new
  // start's own lines are searched.
  const std::size_t logged = ReadFile(server.LogFile()).size();
  TServerFixture next(folder.Home());
  next.Start();
  EXPECT_EQ(Check(next, Login(next)).Findings, std::vector<TBookFinding>{});
  EXPECT_EQ(next.Log().find("await an administrator's acknowledgement", logged), std::string::npos);
}

TEST(AuditEvidenceTest, AForgedPendingEntryWithAnEarlierTimeIsAnAuditTimeFinding) {
  TProgramFolder folder;
  ThreeVouchersAndStop(folder);
  Isql(folder.DatabaseFile(),
       "insert into auditpending (ticket, \"AT\", userid, username, address, operation, entity, entitykey, changes) "
       "values (gen_id(auditpending_ticket, 1), '2020-01-01 03:00:00', 77, 'ghost', '10.9.9.9', '/ModifyAccount', "
       "'account', '1', '<change><field>accname</field><new>Stolen</new></change>');");
  TServerFixture server(folder.Home());
  server.Start();
  const std::string session = Login(server);
  // Filtering by the user ghost finds exactly one entry: the forged pending row was taken into the
  // chain at start.
  const TTrailPage trail = ParseAuditTrail(server.Post("/GetAuditTrail", InSession(session, "<user>ghost</user>")).Body);
  ASSERT_EQ(trail.Entries.size(), 1u);
  // The entry's earlier time is reported under the seq it was given.
  EXPECT_EQ(KindsAndKeys(Check(server, session)), (std::vector<TBookFinding>{{"audit-time", trail.Entries[0].Seq, ""}}));
  // With rights off, a user without the Administrator role may not acknowledge.
  ASSERT_NE(server.Post("/CreateUser", InSession(session, "<username>clerk2</username><password>Clerk-Secret9</password>"
                                                          "<description>c</description><fullname>C</fullname>"
                                                          "<isenabled>1</isenabled>"))
                .Body.find("<isSuccess>1</isSuccess>"),
            std::string::npos);
  // A user without the role gets the fixed not-permitted reply.
  EXPECT_EQ(Acknowledge(server, ServiceLogin(server, "clerk2", "Clerk-Secret9"), "mine"), xml::kNotPermitted);
  EXPECT_EQ(Acknowledge(server, session, "Entry of a test"),
            "<AcknowledgeAuditFindingReply><isSuccess>1</isSuccess><acknowledged>1</acknowledged></AcknowledgeAuditFindingReply>");
  EXPECT_EQ(Check(server, session).Ok, "1");
}

TEST(AuditEvidenceTest, ABalancedChangeOfVoucherLinesWithIsqlIsAnOutsideChangeByTableAndRow) {
  TProgramFolder folder;
  ThreeVouchersAndStop(folder);
  const std::string voucher = QueryRows(folder.DatabaseFile(), "select min(voucherno) from jvmaster").at(0).at(0);
  // Each side grows by 5, so the voucher still balances and no unbalanced-journal finding appears.
  // Two rows are changed, which gives two findings under the same key.
  Isql(folder.DatabaseFile(), "update jvdetail set debit = debit + 5 where voucherno = " + voucher +
                                  " and acccode = '1'; update jvdetail set credit = credit + 5 where voucherno = " +
                                  voucher + " and acccode = '3';");
  TServerFixture server(folder.Home());
  server.Start();
  const std::string session = Login(server);
  const TBooksCheck check = Check(server, session);
  const std::string key = "jvdetail:" + voucher;
  EXPECT_EQ(KindsAndKeys(check), (std::vector<TBookFinding>{{"outside-change", key, ""}, {"outside-change", key, ""}}));
  ASSERT_EQ(check.Findings.size(), 2u);
  EXPECT_NE(check.Findings[0].Detail.find(": update by SYSDBA"), std::string::npos) << check.Findings[0].Detail;

  // Each outside change is written into the trail as an entry under SYSDBA, holding its old and
  // new values.
  const TTrailPage trail = ParseAuditTrail(server.Post("/GetAuditTrail", InSession(session, "<entity>outside-change</entity>")).Body);
  ASSERT_EQ(trail.Entries.size(), 2u);
  EXPECT_EQ(trail.Entries[0].EntityKey, key);
  EXPECT_EQ(trail.Entries[0].UserName, "SYSDBA");
  EXPECT_EQ(trail.Entries[0].Changes, "<change><field>change</field><new>update</new></change>"
                                      "<change><field>debit</field><old>10.00</old><new>15.00</new></change>");
  EXPECT_EQ(trail.Entries[1].Changes, "<change><field>change</field><new>update</new></change>"
                                      "<change><field>credit</field><old>10.00</old><new>15.00</new></change>");

  // The service's own changes leave no such entry.
  EXPECT_NE(server.Post("/ModifyJournalVoucher",
                        InSession(session, "<voucherno>" + voucher + "</voucherno><date>2031-02-01</date><details><detail>"
                                           "<acccode>1</acccode><amountdb>7</amountdb><amountcr>0</amountcr></detail>"
                                           "<detail><acccode>3</acccode><amountdb>0</amountdb><amountcr>7</amountcr>"
                                           "</detail></details>"))
                .Body.find("<isSuccess>1</isSuccess>"),
            std::string::npos);
  // The service's own change of the same voucher adds no finding, so the count stays at two.
  EXPECT_EQ(Check(server, session).Findings.size(), 2u);

  // One acknowledgement covers both outside changes.
  EXPECT_NE(Acknowledge(server, session, "Corrected by the accountant").find("<acknowledged>2</acknowledged>"),
            std::string::npos);
  EXPECT_EQ(Check(server, session).Findings, std::vector<TBookFinding>{});
}

}  // namespace
}  // namespace qv::test
