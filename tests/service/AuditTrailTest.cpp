// The audit trail through the real service (HTTPS on loopback, a logged-in session, a real
// database): an entry for every kind of change with its user, address, operation, entity, key and
// changes; none for reads, failures and refused requests; one unbroken chain under concurrent
// writers; nothing left of a request whose commit fails; the listing's filters and pages; the
// chain's head in main.log at the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "processor/audit/AuditChain.h"
#include "processor/db/Attachment.h"
#include "processor/db/Transaction.h"
#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"
#include "tests/support/AuditTrailReader.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/StartTogether.h"

namespace qv::test {
namespace {

constexpr const char* kClientAddress = "127.0.0.5";

// Builds one field's change the way the trail stores it. An addition has no old part, a removal no
// new part, and a password change has neither, so no value is recorded. Example: Change("accname",
// "Petty cash", "Petty cash box") gives "<change><field>accname</field><old>Petty
// cash</old><new>Petty cash box</new></change>". Values are pasted in as given, so callers pass
// text already escaped, such as "Drawer &amp; box".
std::string Change(const std::string& field, const std::optional<std::string>& before,
                   const std::optional<std::string>& after) {
  std::string xml = "<change><field>" + field + "</field>";
  if (before) xml += "<old>" + *before + "</old>";
  if (after) xml += "<new>" + *after + "</new>";
  return xml + "</change>";
}
// Shorthands for a field that appears (no old value) and for a field that disappears (no new
// value).
std::string Added(const std::string& field, const std::string& value) { return Change(field, std::nullopt, value); }
std::string Removed(const std::string& field, const std::string& value) { return Change(field, value, std::nullopt); }

// Each test gets a new program folder and a started server, already logged in as the administrator
// from kClientAddress.
class AuditTrailTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }

  // The login reply's sessionid is used by every Call. Its userid is the user expected on each
  // entry and the key of the password entry.
  void Start() {
    server_.Start();
    const THttpResult login = server_.Post(
        "/Login", std::string("<r><user>") + kAdminUser + "</user><password>" + kAdminPassword + "</password></r>",
        kClientAddress);
    xml::TRequestDocument doc(login.Body);
    session_ = xml::ReadRequired(doc.Root(), "sessionid");
    adminId_ = xml::ReadRequired(doc.Root(), "userid");
  }

  // A request in the session, from the session's address; the reply body.
  std::string Call(const std::string& path, const std::string& content) {
    // A status other than 200 fails the test but still returns the body. This lets the remaining
    // requests run, and the trail is checked afterwards.
    const THttpResult r = server_.Post(path, InSession(session_, content), kClientAddress);
    EXPECT_EQ(r.Status, 200) << path << ": " << r.Body;
    return r.Body;
  }
  // With no filters this lists the trail from its first entry.
  TTrailPage Trail(const std::string& filters = "") { return ParseAuditTrail(Call("/GetAuditTrail", filters)); }
  // Returns the first column of the first row; at() throws when the query finds no row.
  std::string Value(const std::string& sql, const std::vector<db::TParam>& params = {}) {
    return QueryRows(Db(), sql, params).at(0).at(0);
  }
  std::filesystem::path Db() const { return folder_.DatabaseFile(); }

  // Declared before server_ so it is constructed first, since server_ is built on folder_.Home();
  // the members are destroyed in the reverse order.
  TProgramFolder folder_;
  TServerFixture server_{folder_.Home()};
  std::string session_, adminId_;
};

struct TExpected {
  std::string Operation, Entity, Key, Changes;
};

TEST_F(AuditTrailTest, EveryChangeIsRecordedWithWhoWhenWhereAndWhat) {
  // Kept in request order: entries are compared by position against the trail listed by seq, so an
  // expectation added out of order fails.
  std::vector<TExpected> expected;
  auto expect = [&](const std::string& path, const std::string& entity, const std::string& key, const std::string& changes) {
    expected.push_back({path, entity, key, changes});
  };

  // Accounts and opening balances.
  const std::string assets = Value("select id from accmain where acccode = '1'");
  // The new account is made under the one with code 1 and gets code 1-1. Its entry is keyed by
  // that code, not by its database id.
  ASSERT_EQ(Call("/CreateAccount", "<name>Petty cash</name><description>Drawer &amp; box</description><pcode>" + assets + "</pcode>"),
            xml::kSuccessFixed);
  const std::string cashId = Value("select id from accmain where acccode = '1-1'");
  // Every stored field of a new account is recorded as an addition. Opening amounts default to
  // 0.00, since amounts are recorded with two decimals.
  expect("/CreateAccount", "account", "1-1",
         Added("id", cashId) + Added("acccode", "1-1") + Added("pcode", assets) + Added("accname", "Petty cash") +
             Added("acctype", "Assets") + Added("description", "Drawer &amp; box") + Added("opendb", "0.00") +
             Added("opencr", "0.00"));
  // Only the name differs from what is stored, so the entry holds that one change; the identical
  // description records nothing.
  Call("/ModifyAccount", "<name>Petty cash box</name><description>Drawer &amp; box</description><acccode>" + cashId + "</acccode>");
  expect("/ModifyAccount", "account", "1-1", Change("accname", "Petty cash", "Petty cash box"));
  Call("/UpdateOpeningBalances",
       "<Accounts><Account><acccode>1-1</acccode><opendb>10</opendb><opencr>0</opencr></Account>"
       "<Account><acccode>2</acccode><opendb>0</opendb><opencr>0.00</opencr></Account>"  // unchanged: no entry
       "<Account><acccode>1-1</acccode><opendb>12.5</opendb><opencr>0</opencr></Account></Accounts>");
  // Account 2 already holds these amounts, so it gets no entry. Account 1-1 appears twice, yet
  // yields one entry from 0.00 to the last value 12.50, and the 10 in between is never recorded.
  expect("/UpdateOpeningBalances", "openingbalance", "1-1", Change("opendb", "0.00", "12.50"));

  // Vouchers: a creation, a modification that changes a line and drops one, a journal voucher.
  Call("/CreateDebitVoucher", "<date>2031-05-02</date><description>Rent</description><details>"
                              "<detail><acccode>5</acccode><description>rent &lt;May&gt;</description><amount>1200</amount></detail>"
                              "<detail><acccode>1-1</acccode><amount>0.5</amount></detail></details>");
  // The highest number is the voucher just made, because this test is the database's only writer.
  const std::string dv = Value("select max(voucherno) from dvmaster");
  // The key is the type prefix plus the number. Lines are numbered from 1, a missing line
  // description is recorded as an empty value, and 1200 and 0.5 become 1200.00 and 0.50.
  expect("/CreateDebitVoucher", "voucher", "DV-" + dv,
         Added("date", "2031-05-02") + Added("description", "Rent") + Added("line1.acccode", "5") +
             Added("line1.description", "rent &lt;May&gt;") + Added("line1.amount", "1200.00") +
             Added("line2.acccode", "1-1") + Added("line2.description", "") + Added("line2.amount", "0.50"));
  Call("/ModifyDebitVoucher", "<voucherno>" + dv + "</voucherno><date>2031-05-03</date><description>Rent</description><details>"
                              "<detail><acccode>5</acccode><description>rent &lt;May&gt;</description><amount>1300</amount></detail></details>");
  expect("/ModifyDebitVoucher", "voucher", "DV-" + dv,
         Change("date", "2031-05-02", "2031-05-03") + Change("line1.amount", "1200.00", "1300.00") +
             Removed("line2.acccode", "1-1") + Removed("line2.description", "") + Removed("line2.amount", "0.50"));
  Call("/CreateJournalVoucher", "<date>2031-05-04</date><details><detail><acccode>2</acccode><amountdb>5</amountdb></detail>"
                                "<detail><acccode>1-1</acccode><amountcr>5</amountcr></detail></details>");
  const std::string jv = Value("select max(voucherno) from jvmaster");
  // A journal line records both the debit and credit sides, with the side not given as 0.00.
  expect("/CreateJournalVoucher", "voucher", "JV-" + jv,
         Added("date", "2031-05-04") + Added("description", "") + Added("line1.acccode", "2") +
             Added("line1.description", "") + Added("line1.amountdb", "5.00") + Added("line1.amountcr", "0.00") +
             Added("line2.acccode", "1-1") + Added("line2.description", "") + Added("line2.amountdb", "0.00") +
             Added("line2.amountcr", "5.00"));

  // Users, roles, the session user's password: no secret, hash or salt enters the trail.
  Call("/CreateUser", "<username>clerk2</username><password>Clerk-Secret9</password><description>Second clerk</description>"
                      "<fullname>Clara</fullname><isenabled>1</isenabled>");
  const std::string clerk = Value("select userid from users where username = 'clerk2'");
  // A user entry is keyed by the user id, not the name. Its password appears only as a change with
  // neither value.
  expect("/CreateUser", "user", clerk,
         Added("username", "clerk2") + Added("fullname", "Clara") + Added("isenabled", "1") +
             Added("description", "Second clerk") + Change("password", std::nullopt, std::nullopt));
  Call("/UpdateUserRoles", "<userid>" + clerk + "</userid><Roles><Role><roleid>3</roleid></Role><Role><roleid>2</roleid></Role></Roles>");
  // Roles are recorded as one comma-joined list in ascending order: the request sends 3 and then
  // 2, and the entry holds "2,3". A user with no roles has an empty old value.
  expect("/UpdateUserRoles", "userroles", clerk, Change("roles", "", "2,3"));
  Call("/UpdateUserRoles", "<userid>" + clerk + "</userid><Roles><Role><roleid>2</roleid></Role></Roles>");
  expect("/UpdateUserRoles", "userroles", clerk, Change("roles", "2,3", "2"));
  Call("/ChangePassword", std::string("<oldpassword>") + kAdminPassword + "</oldpassword><newpassword>Admin-Next7</newpassword>");
  // Keyed by the session user's id. Like user creation, no password value is recorded.
  expect("/ChangePassword", "password", adminId_, Change("password", std::nullopt, std::nullopt));

  // Options: one entry per key added, changed or removed.
  Call("/ModifyOptions", "<Options><accpayable>2-1</accpayable><accreceiveable>1-3</accreceiveable></Options>");
  expect("/ModifyOptions", "option", "accpayable", Added("rvalue", "2-1"));
  expect("/ModifyOptions", "option", "accreceiveable", Added("rvalue", "1-3"));
  Call("/ModifyOptions", "<Options><accreceiveable>1-4</accreceiveable><currency>EUR</currency></Options>");
  // The second request omits accpayable, so it is removed. Options are replaced as a whole set,
  // and each key gets its own entry.
  expect("/ModifyOptions", "option", "accpayable", Removed("rvalue", "2-1"));
  expect("/ModifyOptions", "option", "accreceiveable", Change("rvalue", "1-3", "1-4"));
  expect("/ModifyOptions", "option", "currency", Added("rvalue", "EUR"));

  // A backup, named by the file it made.
  ASSERT_EQ(Call("/RequestBackup", ""), "<RequestBackupReply><isSuccess>1</isSuccess></RequestBackupReply>");
  // This is the only file in the backups folder here, so the first directory entry is the backup
  // the request made.
  const auto backups = std::filesystem::directory_iterator(folder_.Home() / "database" / "backups");
  const std::string backupName = backups->path().filename().string();
  expect("/RequestBackup", "backup", backupName, Added("name", backupName));

  const TTrailPage trail = Trail();
  // "0" means the listing is complete on this page.
  EXPECT_EQ(trail.More, "0");
  ASSERT_EQ(trail.Entries.size(), expected.size());
  // A UTC time with milliseconds. All times have the same width, so comparing the texts orders
  // them by time, which the check at 705 relies on.
  const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  const std::regex kHash("[0-9a-f]{64}");
  std::set<std::string> hashes;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const TTrailEntry& e = trail.Entries[i];
    SCOPED_TRACE("entry " + std::to_string(i + 1) + " " + expected[i].Operation);
    // Seq starts at 1 and rises by one per entry, with no gaps.
    EXPECT_EQ(e.Seq, std::to_string(i + 1));
    EXPECT_TRUE(std::regex_match(e.At, kTime)) << e.At;
    if (i > 0) {
      EXPECT_LE(trail.Entries[i - 1].At, e.At);
    }
    EXPECT_EQ(e.UserId, adminId_);
    EXPECT_EQ(e.UserName, kAdminUser);
    EXPECT_EQ(e.Address, kClientAddress);
    EXPECT_EQ(e.Operation, expected[i].Operation);
    EXPECT_EQ(e.Entity, expected[i].Entity);
    EXPECT_EQ(e.EntityKey, expected[i].Key);
    EXPECT_EQ(e.Changes, expected[i].Changes);
    EXPECT_TRUE(std::regex_match(e.Hash, kHash)) << e.Hash;
    hashes.insert(e.Hash);
  }
  // No two entries share a hash.
  EXPECT_EQ(hashes.size(), expected.size());
  // Neither password used above, nor the "$argon2" prefix of a stored password hash, appears in
  // any entry's changes.
  EXPECT_EQ(QueryRows(Db(), "select count(*) from auditlog where changes containing 'Clerk-Secret9' or "
                            "changes containing 'Admin-Next7' or changes containing '$argon2'"),
            (TRows{{"0"}}));

  // Checking the books after all these changes reports no finding.
  const TBooksCheck check = ParseBooksCheck(Call("/CheckBooks", ""));
  EXPECT_EQ(check.Ok, "1");
  EXPECT_TRUE(std::regex_match(check.CheckedAt, kTime)) << check.CheckedAt;
  EXPECT_EQ(check.Findings, std::vector<TBookFinding>{});

  // The stop writes the head down, just before its own line.
  server_.Stop();
  const std::vector<std::string> log = server_.LogMessages();
  ASSERT_GE(log.size(), 2u);
  // The head written at the stop is the last listed entry's seq and hash.
  EXPECT_EQ(log[log.size() - 2], "Audit chain head: seq " + trail.Entries.back().Seq + " hash " + trail.Entries.back().Hash);
  EXPECT_EQ(log.back(), " Quorvane Server stoped.");
}

// Reads, failed requests and refused requests leave the trail as it was; so does a "change" that
// changes nothing.
TEST_F(AuditTrailTest, NothingIsRecordedForReadsFailuresAndRefusals) {
  // A real parent id, used by the no-change account modification and the invalid-session request.
  const std::string assets = Value("select id from accmain where acccode = '1'");
  struct TCase {
    const char* Path;
    std::string Content;
  };
  // Each failing case shows that its error is answered with status 200 and an error body, since
  // Call expects 200. Cases such as the opening balances, where the first account is valid and the
  // second says "five", show that an entry made before the failure is dropped with it.
  const TCase kCases[] = {
      // reads
      {"/GetUsers", ""}, {"/ModifyUser", ""}, {"/DeleteUser", ""}, {"/GetUserRoles", "<userid>1</userid>"},
      {"/GetOptions", ""}, {"/GetChartOfAccounts", ""}, {"/GetOpeningBalances", ""}, {"/GetBackups", ""},
      {"/ReportChartOfAccounts", ""}, {"/SearchVouchers", "<vtype>dv</vtype><datefrom>2000-01-01</datefrom><dateto>2040-01-01</dateto>"},
      {"/GetAuditTrail", ""}, {"/CheckBooks", ""},
      // refusals the operations make themselves
      {"/CreateAccount", "<name>n</name><description>d</description><pcode>987654</pcode>"},
      {"/ChangePassword", "<oldpassword>wrong</oldpassword><newpassword>x</newpassword>"},
      {"/RequestRestore", "<restore>no such backup</restore>"},
      // failures, some after an entry was already recorded in the request
      {"/CreateAccount", "<name>n</name><description>d</description><pcode>one</pcode>"},
      {"/CreateUser", "<username>u</username><password>p</password>"},
      {"/CreateDebitVoucher", "<date>2031-01-01</date><details><detail><acccode>1</acccode></detail><detail><amount>1</amount></detail></details>"},
      {"/ModifyCreditVoucher", "<voucherno>1</voucherno><date>not a date</date>"},
      {"/UpdateOpeningBalances", "<Accounts><Account><acccode>1</acccode><opendb>5</opendb><opencr>0</opencr></Account>"
                                 "<Account><acccode>2</acccode><opendb>five</opendb><opencr>0</opencr></Account></Accounts>"},
      {"/ModifyOptions", "<Options><good>1</good><bad><x/></bad></Options>"},
      {"/UpdateUserRoles", "<userid>1</userid><Roles><Role><roleid>x</roleid></Role></Roles>"},
      // changes that change nothing
      {"/ModifyAccount", "<name>Assets</name><description>Assets</description><acccode>" + assets + "</acccode>"},
      {"/UpdateOpeningBalances", "<Accounts><Account><acccode>1</acccode><opendb>0</opendb><opencr>0</opencr></Account></Accounts>"},
      {"/ModifyOptions", ""},
  };
  for (const TCase& c : kCases) Call(c.Path, c.Content);
  // Without a valid session nothing runs at all.
  EXPECT_EQ(server_.Post("/CreateAccount", InSession("not-a-session", "<name>n</name><description>d</description><pcode>" + assets + "</pcode>"),
                         kClientAddress).Body,
            xml::kNotAuthorized);
  // A valid session used from another address is refused as if it were no session.
  EXPECT_EQ(server_.Post("/ModifyOptions", InSession(session_, "<Options><k>v</k></Options>"), "127.0.0.6").Body,
            xml::kNotAuthorized);

  EXPECT_TRUE(Trail().Entries.empty());
  // The database confirms the empty listing: both auditlog and registery have no rows.
  EXPECT_EQ(QueryRows(Db(), "select count(*) from auditlog"), (TRows{{"0"}}));
  EXPECT_EQ(QueryRows(Db(), "select count(*) from registery"), (TRows{{"0"}}));
}

TEST_F(AuditTrailTest, ConcurrentWritersNeverForkOrSkipTheChain) {
  // Eight writers each make six vouchers, 48 in all, alternating journal and credit vouchers.
  // Since i stays below 6, the dates are 2031-02-01 to 2031-02-06.
  constexpr int kWriters = 8, kEach = 6;
  std::atomic<int> failed{0};
  RunTogether(kWriters, [&](int w) {
    for (int i = 0; i < kEach; ++i) {
      const std::string path = i % 2 ? "/CreateCreditVoucher" : "/CreateJournalVoucher";
      const THttpResult r = server_.Post(
          path, InSession(session_, "<date>2031-02-0" + std::to_string(1 + i % 9) + "</date><description>w" +
                                        std::to_string(w) + "</description><details><detail><acccode>1</acccode></detail></details>"),
          kClientAddress);
      // Any reply other than the fixed success body counts as a failure, including a write lost to
      // contention.
      if (r.Body != xml::kSuccessFixed) ++failed;
    }
  });
  EXPECT_EQ(failed.load(), 0);

  const TTrailPage trail = Trail();
  ASSERT_EQ(trail.Entries.size(), static_cast<std::size_t>(kWriters * kEach));
  std::set<std::string> keys;
  for (std::size_t i = 0; i < trail.Entries.size(); ++i) {
    EXPECT_EQ(trail.Entries[i].Seq, std::to_string(i + 1));
    keys.insert(trail.Entries[i].EntityKey);
  }
  // Credit and journal voucher keys carry different prefixes, so 48 distinct keys mean each
  // voucher was recorded exactly once.
  EXPECT_EQ(keys.size(), trail.Entries.size());  // every voucher once
  // A fork would make two entries name the same predecessor and repeat a prevhash. Distinct
  // prevhash and hash counts both equal to 48 mean a single line.
  EXPECT_EQ(QueryRows(Db(), "select count(*), count(distinct prevhash), count(distinct hash) from auditlog"),
            (TRows{{std::to_string(kWriters * kEach), std::to_string(kWriters * kEach), std::to_string(kWriters * kEach)}}));
  EXPECT_EQ(ParseBooksCheck(Call("/CheckBooks", "")).Findings, std::vector<TBookFinding>{});
}

// A database trigger refuses the commit of any transaction that holds a voucher so described: the
// request's change and its entry are gone together, and the next entry follows without a gap.
TEST_F(AuditTrailTest, EntriesOfARequestWhoseCommitFailsAreGoneWithIt) {
  // The server is stopped, the trigger is added to its database directly, and a new server is
  // started on the same home.
  server_.Stop();
  ExecuteSql(Db(), "CREATE EXCEPTION commit_refused 'commit refused'");
  // In a Firebird ON TRANSACTION COMMIT trigger, raising the exception makes the commit fail, so
  // everything in that transaction is undone.
  ExecuteSql(Db(), "CREATE TRIGGER refuse_commit ON TRANSACTION COMMIT AS BEGIN "
                   "IF (EXISTS (SELECT 1 FROM cvmaster WHERE description = 'refused at commit')) THEN EXCEPTION commit_refused; END");
  TServerFixture again(folder_.Home());
  again.Start();
  const std::string session = ServiceLogin(again, kAdminUser, kAdminPassword);
  auto create = [&](const std::string& description) {
    return again.Post("/CreateCreditVoucher", InSession(session, "<date>2031-03-01</date><description>" + description +
                                                                     "</description><details><detail><acccode>1</acccode></detail></details>"));
  };
  EXPECT_EQ(create("kept").Body, xml::kSuccessFixed);
  // The refused commit is answered with status 500, not an error body.
  EXPECT_EQ(create("refused at commit").Status, 500);
  EXPECT_EQ(create("kept too").Body, xml::kSuccessFixed);

  const TTrailPage trail = ParseAuditTrail(again.Post("/GetAuditTrail", InSession(session, "")).Body);
  ASSERT_EQ(trail.Entries.size(), 2u);
  EXPECT_EQ(trail.Entries[0].Seq, "1");
  // The refused request took no seq: the next voucher's entry is seq 2, right after the first.
  EXPECT_EQ(trail.Entries[1].Seq, "2");
  EXPECT_EQ(trail.Entries[1].EntityKey, "CV-" + Value("select voucherno from cvmaster where description = 'kept too'"));
  EXPECT_EQ(QueryRows(Db(), "select count(*) from cvmaster where description = 'refused at commit'"), (TRows{{"0"}}));
  EXPECT_EQ(ParseBooksCheck(again.Post("/CheckBooks", InSession(session, "")).Body).Findings, std::vector<TBookFinding>{});
}

// Filters and pages of the listing, on a trail written straight into the database beforehand.
TEST(AuditTrailListing, FiltersAndPages) {
  TProgramFolder folder;
  // 10005 entries by ann in one transaction, then one by bob in another, give 10006. Odd i are
  // vouchers. Keys are K plus i mod 3, except i = 7, which is DV-7.
  constexpr int kEntries = 10005;
  {
    auto attachment = db::TAttachment::Open(folder.DatabaseFile().string());
    db::TTransaction tr(attachment);
    std::vector<audit::TEntryText> entries;
    for (int i = 1; i <= kEntries; ++i) {
      entries.push_back({i % 2 ? "voucher" : "account", i == 7 ? "DV-7" : "K" + std::to_string(i % 3), "<change><field>f</field></change>"});
    }
    audit::AppendEntries(tr, {"1", "ann", "127.0.0.9", "/Test"}, entries);
    tr.Commit();
  }
  {
    auto attachment = db::TAttachment::Open(folder.DatabaseFile().string());
    db::TTransaction tr(attachment);
    const audit::TEntryText entry{"user", "1", "<change><field>password</field></change>"};
    audit::AppendEntries(tr, {"2", "bob", "127.0.0.9", "/Test"}, {&entry, 1});
    tr.Commit();
  }  // chained at the service's start
  TServerFixture server(folder.Home());
  server.Start();
  // The start chains the ten thousand entries on a thread of its own; a first page asked for
  // meanwhile waits for it, over a database server longer than a client waits for a reply.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  // Polls the chain head until it reaches seq 10006 or five minutes pass. The page requests below
  // need the whole chain.
  for (;;) {
    auto attachment = db::TAttachment::Open(TestDatabase(folder.DatabaseFile()));
    db::TTransaction tr(attachment, true);
    if (audit::ReadHead(tr).Seq >= kEntries + 1 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const std::string session = ServiceLogin(server, kAdminUser, kAdminPassword);
  auto page = [&](const std::string& filters) {
    return ParseAuditTrail(server.Post("/GetAuditTrail", InSession(session, filters)).Body);
  };

  const TTrailPage first = page("");
  // A page holds at most 10000 entries; More is "1" when more follow, and afterseq asks for the
  // rest.
  ASSERT_EQ(first.Entries.size(), 10000u);
  EXPECT_EQ(first.More, "1");
  EXPECT_EQ(first.Entries.back().Seq, "10000");
  // Index 6 is seq 7, the DV-7 entry, and its changes come back unaltered.
  EXPECT_EQ(first.Entries[6].Changes, "<change><field>f</field></change>");
  const TTrailPage rest = page("<afterseq>10000</afterseq>");
  ASSERT_EQ(rest.Entries.size(), 6u);
  EXPECT_EQ(rest.More, "0");
  EXPECT_EQ(rest.Entries.front().Seq, "10001");
  EXPECT_EQ(rest.Entries.back().UserName, "bob");

  const std::string today = audit::UtcNowText().substr(0, 10);
  struct TFilterCase {
    std::string Filters;
    std::size_t Count;
    std::string FirstSeq;
  };
  // Worked count for voucher and K1: it needs odd i with i mod 3 = 1, that is i mod 6 = 1. From 1
  // to 10005 that gives 1668 values, minus i = 7 (keyed DV-7), so 1667 starting at seq 1. For ann
  // after 10003, only 10004 and 10005 remain. The user entry was written today, so the today
  // filter finds it.
  const TFilterCase kCases[] = {
      {"<entitykey>DV-7</entitykey>", 1, "7"},
      {"<entity>voucher</entity><entitykey>K1</entitykey>", 1667, "1"},
      {"<entity>user</entity>", 1, "10006"},
      {"<user>bob</user>", 1, "10006"},
      {"<user>ann</user><afterseq>10003</afterseq>", 2, "10004"},
      {"<from>" + today + "</from><to>" + today + "</to><entity>user</entity>", 1, "10006"},
      {"<from>2000-01-01</from><to>2000-12-31</to>", 0, ""},
      {"<from>2999-01-01</from>", 0, ""},
  };
  for (const TFilterCase& c : kCases) {
    const TTrailPage p = page(c.Filters);
    EXPECT_EQ(p.Entries.size(), c.Count) << c.Filters;
    if (c.Count) {
      EXPECT_EQ(p.Entries.front().Seq, c.FirstSeq) << c.Filters;
    }
  }
  // A date that does not parse fails the request with an error reply, not an empty page.
  const std::string bad = server.Post("/GetAuditTrail", InSession(session, "<from>not a date</from>")).Body;
  EXPECT_EQ(bad.rfind("<GetAuditTrailReply><isSuccess>0</isSuccess><error>", 0), 0u) << bad.substr(0, 300);
}

}  // namespace
}  // namespace qv::test
