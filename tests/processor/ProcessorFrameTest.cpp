// The processor frame and login against a real database file made by setup.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "processor/Passwords.h"
#include "processor/QVProcessor.h"
#include "processor/db/Attachment.h"
#include "processor/db/DbError.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/xml/RequestDocument.h"
#include "tests/support/DatabaseFixture.h"

using namespace qv;
using namespace qv::test;

namespace {

std::string LoginXml(const std::string& user, const std::string& password) {
  return "<LoginRequest><user>" + user + "</user><password>" + password + "</password></LoginRequest>";
}

}  // namespace

TEST(ProcessorFrame, FixedPathsAndUnknownPaths) {
  TProgramFolder folder;
  TProcessorClient client(folder.DatabaseFile());
  EXPECT_EQ(client.Call("/", ""), "<ErrorReply><isSuccess>0</isSuccess><error>Not Authorized</error></ErrorReply>");
  for (const char* path : {"/login", "/Login/", "/GetUsers/", "/nothing", "", "Login"}) {
    EXPECT_EQ(client.Call(path, LoginXml(kAdminUser, kAdminPassword)), "") << path;
  }
  EXPECT_TRUE(client.Sessions().empty());
}

TEST(ProcessorFrame, MissingDatabaseFailsInTheConstructor) {
  TTempFolder folder;
  db::TAttachmentPool pool(folder / "missing", 1);
  EXPECT_THROW(TQVProcessor{pool}, db::TDbError);
}

// The pool keeps attachments open between requests, but only for the file they were opened on:
// a database file taken away fails the next request in the constructor, and a file put in its
// place by other means is the one the next request reads.
TEST(ProcessorFrame, ADatabaseFileTakenAwayOrReplacedIsNotServedFromKeptAttachments) {
  TProgramFolder folder;
  TProcessorClient client(folder.DatabaseFile());
  // Without the trail, so no sealer holds an attachment (and with it the engine's open file)
  // at the moment the file is moved.
  client.AuditTrail = false;
  const std::filesystem::path file = folder.DatabaseFile();
  const std::filesystem::path copy = file.string() + ".copy";
  std::filesystem::copy_file(file, copy);
  ASSERT_EQ(client.Call("/ModifyOptions", "<r><Options><mark>before</mark></Options></r>"),
            "<ModifyOptionsReply><isSuccess>1</isSuccess></ModifyOptionsReply>");
  const std::string marked = "<GetOptionsReply><isSuccess>1</isSuccess><mark>before</mark></GetOptionsReply>";
  ASSERT_EQ(client.Call("/GetOptions", ""), marked);

  const std::filesystem::path away = file.string() + ".away";
  std::filesystem::rename(file, away);
  EXPECT_THROW(TQVProcessor{client.Pool()}, db::TDbError);
  std::filesystem::rename(away, file);
  EXPECT_EQ(client.Call("/GetOptions", ""), marked);

  std::filesystem::rename(copy, file);  // the copy made before the options were changed
  EXPECT_NE(client.Call("/GetOptions", ""), marked);
}

// Attachments kept between requests can be cut off by the database side (a server restart, an
// administrator ending them). The next requests must not see it: they start over on a fresh
// attachment, reads and writes alike, and nothing cut off is kept.
TEST(ProcessorFrame, KeptAttachmentsCutOffByTheDatabaseAreReplaced) {
  TProgramFolder folder;
  TProcessorClient client(folder.DatabaseFile(), 2);
  const auto cutOffEveryOtherAttachment = [&] {
    { TQVProcessor a(client.Pool()), b(client.Pool()); }  // two attachments kept idle
    ExecuteSql(folder.DatabaseFile(),
               "delete from mon$attachments where mon$attachment_id <> current_connection and mon$system_flag = 0");
  };
  struct TCase {
    const char* Path;
    const char* Body;
    const char* ReplyStart;
  };
  const TCase cases[] = {
      {"/ModifyOptions", "<r><Options><mark>after</mark></Options></r>",
       "<ModifyOptionsReply><isSuccess>1</isSuccess></ModifyOptionsReply>"},
      {"/GetOptions", "", "<GetOptionsReply><isSuccess>1</isSuccess><mark>after</mark>"},
      {"/CreateAccount", "<r><name>Cash desk</name><description>d</description><pcode>4</pcode></r>",
       "<ErrorReply><isSuccess>1</isSuccess></ErrorReply>"},
      {"/ReportChartOfAccounts", "", "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET"},
  };
  for (const TCase& c : cases) {
    cutOffEveryOtherAttachment();
    EXPECT_EQ(client.Call(c.Path, c.Body).rfind(c.ReplyStart, 0), 0u) << c.Path;
    EXPECT_EQ(client.Call(c.Path, c.Body).rfind(c.ReplyStart, 0), 0u) << c.Path << ", the request after";
  }
}

TEST(Login, SuccessRegistersTheSessionWithRolesInTheReply) {
  TProgramFolder folder;
  TProcessorClient client(folder.DatabaseFile());
  const std::string reply = client.Call("/Login", LoginXml(kAdminUser, kAdminPassword), "", "127.0.0.9");
  xml::TRequestDocument doc(reply);
  ASSERT_STREQ(doc.Root().name(), "LoginReply");
  EXPECT_EQ(xml::ReadRequired(doc.Root(), "isSuccess"), "1");
  const std::string sessionId = xml::ReadRequired(doc.Root(), "sessionid");
  EXPECT_EQ(sessionId.size(), 120u);
  EXPECT_EQ(sessionId.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
            std::string::npos);
  EXPECT_EQ(std::string(doc.Root().first_child().name()), "isSuccess");
  std::vector<std::string> roleNames;
  for (auto role : doc.Root().child("Roles").children("Role")) {
    roleNames.push_back(xml::ReadRequired(role, "name"));
    EXPECT_FALSE(xml::ReadRequired(role, "id").empty());
    EXPECT_FALSE(xml::ReadRequired(role, "description").empty());
  }
  EXPECT_EQ(roleNames, (std::vector<std::string>{"Administrator", "Accountant", "Clerk"}));

  const auto sessions = client.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]->SessionId, sessionId);
  EXPECT_EQ(sessions[0]->PeerAddress, "127.0.0.9");
  EXPECT_EQ(sessions[0]->UserId, xml::ReadRequired(doc.Root(), "userid"));
  EXPECT_EQ(sessions[0]->Roles, roleNames);
}

TEST(Login, RefusalsAndFailures) {
  TProgramFolder folder;
  ExecuteSql(folder.DatabaseFile(),
             "insert into users (username, password, fullname, description, isenabled, userlevel) "
             "values ('off', 'legacy-pw', 'Off', 'disabled', 0, 1)");
  ExecuteSql(folder.DatabaseFile(),
             "insert into users (username, password, fullname, description, isenabled, userlevel) "
             "values ('nullflag', 'legacy-pw', 'Null', 'no flag', NULL, 1)");
  TProcessorClient client(folder.DatabaseFile());
  const std::string invalid =
      "<LoginReply><isSuccess>0</isSuccess><error>Invalid username or password</error></LoginReply>";
  const std::string disabled = "<LoginReply><isSuccess>0</isSuccess><error>Account is disabled</error></LoginReply>";
  struct Case { std::string xml; std::string reply; } cases[] = {
      {LoginXml(kAdminUser, "wrong"), invalid},
      {LoginXml("nobody", kAdminPassword), invalid},
      {LoginXml("off", "legacy-pw"), disabled},
      {LoginXml("off", "wrong"), invalid},
      {LoginXml("nullflag", "legacy-pw"), disabled},
      {"<r><user>admin</user></r>", ""},                          // no password: the empty reply
      {"<r><user>admin</user><password/></r>", ""},
      {"<r><user>admin</user><password>x</password>", ""},         // not well-formed
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(client.Call("/Login", c.xml), c.reply) << c.xml;
  EXPECT_TRUE(client.Sessions().empty());
}

// Every login makes exactly one Argon2 check, whatever the name and however many rows hold it, so
// a wrong guess always costs the same and its time tells nothing about the name or the stored form.
TEST(Login, EveryLoginMakesOnePasswordCheck) {
  TProgramFolder folder;
  const char* insert =
      "insert into users (username, password, fullname, description, isenabled, userlevel) values (?, ?, '', '', 1, 1)";
  for (const std::string& stored : {HashPassword("Twin-1"), HashPassword("Twin-2"), std::string("twin-clear")}) {
    ExecuteSql(folder.DatabaseFile(), insert, {"twin", stored});
  }
  ExecuteSql(folder.DatabaseFile(), insert, {"plain", "plain-pw"});
  TProcessorClient client(folder.DatabaseFile());
  const std::string invalid =
      "<LoginReply><isSuccess>0</isSuccess><error>Invalid username or password</error></LoginReply>";
  struct Case {
    const char* User;
    const char* Password;
    bool Succeeds;
  } cases[] = {
      {kAdminUser, "wrong", false},
      {"nobody", "wrong", false},
      {"twin", "wrong", false},       // three rows, one check
      {"twin", "Twin-1", true},       // the first row that holds a hash
      {"twin", "Twin-2", false},      // only that one is checked
      {"twin", "twin-clear", true},   // clear-text rows are compared through a keyed hash
      {"plain", "wrong", false},
      {"plain", "plain-p", false},    // a prefix of the stored text
      {"plain", "plain-pw", true},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = PasswordChecks();
    const std::string reply = client.Call("/Login", LoginXml(c.User, c.Password));
    EXPECT_EQ(PasswordChecks() - before, 1u) << c.User << " / " << c.Password;
    if (c.Succeeds) EXPECT_EQ(reply.rfind("<LoginReply><isSuccess>1</isSuccess>", 0), 0u) << c.User << ": " << reply;
    else EXPECT_EQ(reply, invalid) << c.User << " / " << c.Password;
  }
}

TEST(Login, TwoLoginsGiveTwoSessions) {
  TProgramFolder folder;
  TProcessorClient client(folder.DatabaseFile());
  client.LoginUserId();
  client.LoginUserId();
  const auto sessions = client.Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_NE(sessions[0]->SessionId, sessions[1]->SessionId);
}

TEST(Login, PasswordsAreStoredAsHashesAndLegacyRowsAreRehashed) {
  TProgramFolder folder;
  auto stored = QueryRows(folder.DatabaseFile(), "select password from users where username = ?", {kAdminUser});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0].rfind("$argon2id$", 0), 0u);
  EXPECT_EQ(stored[0][0].find(kAdminPassword), std::string::npos);

  ExecuteSql(folder.DatabaseFile(),
             "insert into users (username, password, fullname, description, isenabled, userlevel) "
             "values ('old', 'clear-text', 'Old', 'from an older installation', 1, 1)");
  TProcessorClient client(folder.DatabaseFile());
  EXPECT_NO_THROW(client.LoginUserId("old", "clear-text"));
  stored = QueryRows(folder.DatabaseFile(), "select password from users where username = 'old'");
  EXPECT_EQ(stored[0][0].rfind("$argon2id$", 0), 0u);
  EXPECT_NO_THROW(client.LoginUserId("old", "clear-text"));  // still logs in against the hash
  EXPECT_THROW(client.LoginUserId("old", "$argon2id$"), std::runtime_error);
}

// A login whose row is being changed by another transaction at that moment (another first
// login of the same user) still logs in; the hash is stored by a later login.
TEST(Login, ABusyRowDoesNotFailTheLoginThatWouldRehashIt) {
  TProgramFolder folder;
  ExecuteSql(folder.DatabaseFile(),
             "insert into users (username, password, fullname, description, isenabled, userlevel) "
             "values ('old', 'clear-text', 'Old', 'from an older installation', 1, 1)");
  TProcessorClient client(folder.DatabaseFile());
  auto other = db::TAttachment::Open(folder.DatabaseFile().string());
  db::TTransaction busy(other);
  db::TStatement(busy, "update users set fullname = 'Busy' where username = 'old'").Execute({});
  std::string reply;
  std::thread login([&] { reply = client.Call("/Login", LoginXml("old", "clear-text")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the login waits for the row
  busy.Commit();
  login.join();
  EXPECT_EQ(reply.rfind("<LoginReply><isSuccess>1</isSuccess>", 0), 0u) << reply;
  EXPECT_NO_THROW(client.LoginUserId("old", "clear-text"));
  EXPECT_EQ(QueryRows(folder.DatabaseFile(), "select password from users where username = 'old'")[0][0].rfind(
                "$argon2id$", 0),
            0u);
}

TEST(SessionId, UsesAllSixtyTwoCharactersEvenly) {
  std::map<char, int> counts;
  std::set<std::string> ids;
  for (int i = 0; i < 500; ++i) {
    const std::string id = TQVProcessor::NewSessionId();
    ASSERT_EQ(id.size(), 120u);
    ids.insert(id);
    for (char c : id) ++counts[c];
  }
  EXPECT_EQ(ids.size(), 500u);
  ASSERT_EQ(counts.size(), 62u);
  // 60000 characters: about 968 each; a modulo bias of the plain byte would push the first
  // characters far above the others.
  for (auto [c, n] : counts) EXPECT_NEAR(n, 60000 / 62, 160) << c;
}

TEST(ProcessorFrame, ConcurrentRequestsEachGetTheirOwnTransaction) {
  TProgramFolder folder;
  TProcessorClient client(folder.DatabaseFile(), 4);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (client.Call("/Login", LoginXml(kAdminUser, kAdminPassword)).find("<isSuccess>1</isSuccess>") !=
            std::string::npos) {
          ++ok;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
  EXPECT_EQ(client.Sessions().size(), 40u);
}
