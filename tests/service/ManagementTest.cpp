// The management port: the line protocol and its standard answers, the three commands with the
// password, the users file, and the rules reload while clients keep connecting.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "service/ManagementListener.h"
#include "service/UsersFile.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/ServerFixture.h"

namespace qv {
namespace {

using test::TServerFixture;
using Lines = std::vector<std::string>;

// The password the fixture starts the server with; every command line below puts it after exactly
// one space, since a second space changes the parameters.
const std::string kPw = TServerFixture::kPassword;
// The exact body the application answers with when a session id is not admitted; tests compare it
// whole.
constexpr const char* kNotAuthorized = "<ErrorReply><isSuccess>0</isSuccess><error>Not Authorized</error></ErrorReply>";

// Checks the condition first and then every 10 ms, so it is tried at least once even with ms of 0;
// returns false only after a failing check past the deadline.
bool Eventually(const std::function<bool()>& condition, int ms = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Counts exact whole-string matches, so a line with a leading space or extra text counts as a
// different line.
std::size_t Count(const Lines& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Builds a session record with the given id and peer address, so tests can seed sessions through
// AddSession without logging in.
std::shared_ptr<TUser> Record(const std::string& id, const std::string& peer) {
  auto r = std::make_shared<TUser>();
  r->SessionId = id;
  r->PeerAddress = peer;
  r->UserId = "1";
  return r;
}

TEST(CommandLines, MatchingAndStandardAnswers) {
  std::vector<std::vector<std::string>> seen;
  std::vector<TManagementCommand> commands = {
      {"USERSSTATUS", [&](const Lines& p) { seen.push_back(p); return TCommandReply{200, {"3"}}; }},
      {"RULESRELOAD", [&](const Lines& p) -> TCommandReply { throw std::runtime_error("boom"); }},
  };
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"USERSSTATUS pw", "200 3\r\n"},
      {"usersstatus pw", "200 3\r\n"},
      {"UsersStatus", "200 3\r\n"},
      {"USERSSTATUSX pw", "400-Unknown Command\r\n400 USERSSTATUSX pw\r\n"},
      {"NOOP", "400-Unknown Command\r\n400 NOOP\r\n"},
      {"", "400-Unknown Command\r\n400 \r\n"},
      {"RULESRELOAD pw", "500 boom\r\n"},
      {"help", "100-Help follows\r\n100-USERSSTATUS\r\n100 RULESRELOAD\r\n"},
      {"HELP", "100-Help follows\r\n100-USERSSTATUS\r\n100 RULESRELOAD\r\n"},
  };
  // The matcher itself does not check passwords: "UsersStatus" with no parameter still reaches the
  // handler and gets its 200.
  for (const auto& c : cases) EXPECT_EQ(AnswerCommandLine(commands, c.line), c.reply) << c.line;
  // Parameters are the space-separated words after the command; no words, or one trailing space,
  // gives an empty list.
  seen.clear();
  AnswerCommandLine(commands, "USERSSTATUS my pass extra");
  AnswerCommandLine(commands, "USERSSTATUS");
  AnswerCommandLine(commands, "USERSSTATUS ");
  EXPECT_EQ(seen, (std::vector<Lines>{{"my", "pass", "extra"}, {}, {}}));
}

// SetUp starts nothing, so a test can set the password or the timeout on fx before calling Start.
class Management : public ::testing::Test {
 protected:
  void SetUp() override {}
  void Start() { fx.Start(); }
  Lines Manage(const std::string& line) { return fx.Manage(line); }
  TServerFixture fx;
};

// A real connection gets the greeting first and may then send any number of commands; here the
// handler, not the matcher, answers a missing password with 500.
TEST_F(Management, GreetingAndSeveralCommandsOnOneConnection) {
  Start();
  test::TLineClient c(fx.ManagementPort());
  EXPECT_EQ(c.ReadReply(), (Lines{"200 Welcome"}));
  EXPECT_EQ(c.Command("USERSSTATUS " + kPw), (Lines{"200 0"}));
  EXPECT_EQ(c.Command("usersstatus " + kPw), (Lines{"200 0"}));           // lower case word
  EXPECT_EQ(c.Command("RULESRELOAD " + kPw + " extra words"), (Lines{"200 Done"}));  // extra ignored
  EXPECT_EQ(c.Command("Help"), (Lines{"100-Help follows", "100-USERSSTATUS", "100-USERSRELOAD", "100 RULESRELOAD"}));
  EXPECT_EQ(c.Command("FOO bar"), (Lines{"400-Unknown Command", "400 FOO bar"}));
  EXPECT_EQ(c.Command("USERSSTATUS"), (Lines{"500 Missing password"}));
  // Without the CR, the reply must still come, so the server takes LF alone as the end of a line.
  c.SendRaw("USERSSTATUS " + kPw + "\n");  // a bare LF ends a line too
  EXPECT_EQ(c.ReadReply(), (Lines{"200 0"}));
}

// Five refusals: a wrong word, the password in lower case (so the comparison is case-sensitive),
// one extra character, the password split by a space, and two spaces before it. Each is answered
// 201 and logged once, giving the count of 5.
TEST_F(Management, WrongPasswordIsRefusedAndLogged) {
  Start();
  const std::string lower = [] {
    std::string s = kPw;
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }();
  for (const std::string& line : Lines{"USERSSTATUS wrong", "USERSRELOAD " + lower, "RULESRELOAD " + kPw + "x",
                                  "USERSSTATUS " + kPw.substr(0, 5) + " " + kPw.substr(5), "USERSSTATUS  " + kPw})
    EXPECT_EQ(Manage(line), (Lines{"201 Authorization failed"})) << line;
  EXPECT_EQ(Count(fx.LogMessages(), "Unauthorized request received at management port"), 5u);
}

// Since parameters are split on spaces, the first parameter here is only "two", so a password with
// a space can never be matched.
TEST_F(Management, PasswordContainingSpaceNeverMatches) {
  fx.ManagementPassword = "two words";
  Start();
  EXPECT_EQ(Manage("USERSSTATUS two words"), (Lines{"201 Authorization failed"}));
  EXPECT_EQ(Manage("USERSSTATUS two"), (Lines{"201 Authorization failed"}));
}

// With no password configured (no installation settings, none in gc.xml) nothing is opened, not
// even by a command whose password is empty too.
TEST_F(Management, AnEmptyPasswordOpensNothing) {
  // An empty configured password is matched by nothing, not even lines whose password parameter is
  // empty or missing.
  fx.ManagementPassword = "";
  Start();
  for (const char* line : {"USERSSTATUS  ", "USERSRELOAD  ", "RULESRELOAD  ", "USERSSTATUS  x"})
    EXPECT_EQ(Manage(line), (Lines{"201 Authorization failed"})) << line;
}

// Counts application TLS connections only; Eventually covers the gap between a handshake or a
// close and the count catching up.
TEST_F(Management, UsersStatusCountsOpenApplicationConnections) {
  Start();
  EXPECT_EQ(Manage("USERSSTATUS " + kPw), (Lines{"200 0"}));
  {
    std::vector<std::unique_ptr<test::TTlsConnection>> slow;
    for (int i = 0; i < 3; ++i) {
      slow.push_back(std::make_unique<test::TTlsConnection>(fx.AppPort()));
      ASSERT_TRUE(slow.back()->Handshake());
    }
    ASSERT_TRUE(Eventually([&] { return Manage("USERSSTATUS " + kPw) == Lines{"200 3"}; }));
    // An open management connection leaves the count at 3.
    test::TLineClient idle(fx.ManagementPort());  // management connections are not counted
    EXPECT_EQ(Manage("USERSSTATUS " + kPw), (Lines{"200 3"}));
  }
  // Leaving the scope closes the three connections, and the count must fall back to 0.
  EXPECT_TRUE(Eventually([&] { return Manage("USERSSTATUS " + kPw) == Lines{"200 0"}; }));
}

TEST_F(Management, UsersReloadEndsEverySessionAndReadsUsersAgain) {
  // Seeded sessions can be judged only when no database is behind the server, so server mode skips
  // this test.
  if (test::ServerModeTests()) GTEST_SKIP() << test::kSessionsNeedADatabase;
  // ann has status 1 and bandwidth 64, bob has status 0, and cy sits under a different element
  // name with an empty bandwidth; the checks below show the element name is ignored, status 0
  // gives no entry and an empty bandwidth becomes "0".
  test::WriteFile(fx.Folder() / "users.xml",
                  "<users>"
                  "<u><status>1</status><username>ann</username><password>a</password><homedir>/a</homedir>"
                  "<bandwidth>64</bandwidth></u>"
                  "<u><status>0</status><username>bob</username><password>b</password><homedir>/b</homedir></u>"
                  "<x><status>1</status><username>cy</username><password>c</password><homedir>/c</homedir>"
                  "<bandwidth></bandwidth></x>"
                  "</users>");
  Start();
  fx.Server().AddSession(Record("S1", "127.0.0.1"));
  fx.Server().AddSession(Record("S2", "127.0.0.1"));
  // S1 passes the session check and fails later for want of a database (500), while a users-file
  // name is not a session id and is refused.
  EXPECT_EQ(fx.Post("/x", "<r><sessionid>S1</sessionid></r>").Status, 500);  // admitted (no database)
  EXPECT_EQ(fx.Post("/x", "<r><sessionid>ann</sessionid></r>").Body, kNotAuthorized);  // users-file name

  // The reload ends both seeded sessions, and the table then holds just the two users-file
  // entries, ann and cy.
  EXPECT_EQ(Manage("USERSRELOAD " + kPw), (Lines{"200 Done"}));
  for (const char* id : {"S1", "S2"})
    EXPECT_EQ(fx.Post("/x", std::string("<r><sessionid>") + id + "</sessionid></r>").Body, kNotAuthorized);
  TSessionTable& table = fx.Server().SessionTable();
  EXPECT_EQ(table.Size(), 2u);
  ASSERT_NE(table.FindUser("ann"), nullptr);
  EXPECT_EQ(table.FindUser("ann")->Bandwidth, "64");
  EXPECT_EQ(table.FindUser("ann")->HomeDir, "/a");
  ASSERT_NE(table.FindUser("cy"), nullptr);
  EXPECT_EQ(table.FindUser("cy")->Bandwidth, "0");
  EXPECT_EQ(table.FindUser("bob"), nullptr);  // status 0: no entry
  // Two lines: one from loading the users at Start and one from the reload.
  EXPECT_EQ(Count(fx.LogMessages(), "Users loaded from xml file"), 2u);
}

// For each broken file, a session is seeded first; the reload must answer a single line starting
// "500 users.xml: " and still leave the table empty.
TEST_F(Management, UsersReloadWithBrokenFileAnswers500AndLeavesTableEmpty) {
  if (test::ServerModeTests()) GTEST_SKIP() << test::kSessionsNeedADatabase;
  Start();
  const char* broken[] = {
      "<users><u><status>1</status></users>",                // mismatched tags
      "<users></users><x/>",                                   // two document elements
      "<users/>junk",                                          // text after the document element
      "<users>&bogus;</users>",                                // undefined entity
      "<users><u a=\"1\" a=\"2\"/></users>",                   // an attribute twice
      "<users><u><status>1</status><username>a&#0;</username></u></users>",  // not a character
      "",
  };
  std::vector<std::string> texts(std::begin(broken), std::end(broken));
  // An unclosed document 100,000 elements deep.
  texts.push_back("<users>");  // and nested 100,000 deep
  for (int i = 0; i < 100000; ++i) texts.back() += "<u>";
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    fx.Server().AddSession(Record("S1", "127.0.0.1"));
    test::WriteFile(fx.Folder() / "users.xml", text);
    Lines reply = Manage("USERSRELOAD " + kPw);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].rfind("500 users.xml: ", 0), 0u) << reply[0];
    EXPECT_EQ(fx.Server().SessionTable().Size(), 0u);
  }
  // A missing users file is not an error: the reload answers 200 Done.
  std::filesystem::remove(fx.Folder() / "users.xml");
  EXPECT_EQ(Manage("USERSRELOAD " + kPw), (Lines{"200 Done"}));  // missing file: no error
}

// Rules take effect on RULESRELOAD without a restart; Status 0 means the connection was closed
// without an answer, and other addresses are still served.
TEST_F(Management, RulesReloadAppliesNewRulesAndPortIsNotJudged) {
  Start();
  EXPECT_EQ(fx.Post("/", "<r/>", "127.0.0.7").Status, 200);
  test::WriteFile(fx.Folder() / "rules.txt", "REJECT 127.0.0.7\r\n");
  EXPECT_EQ(Manage("RULESRELOAD " + kPw), (Lines{"200 Done"}));
  EXPECT_EQ(fx.Post("/", "<r/>", "127.0.0.7").Status, 0);  // closed unanswered
  EXPECT_TRUE(fx.WaitForLog("127.0.0.7 Rejecting as per rules."));
  EXPECT_EQ(fx.Post("/", "<r/>", "127.0.0.8").Status, 200);
  // the management port answers the rejected address (the count may still hold a closing connection)
  Lines status = test::ManagementCommand(fx.ManagementPort(), "USERSSTATUS " + kPw, "127.0.0.7");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].rfind("200 ", 0), 0u) << status[0];
}

TEST_F(Management, IdleConnectionsTimeOut) {
  // Set before Start; the idle connection must be closed within the 5000 ms wait after the
  // greeting.
  fx.Server().SetConnectionTimeout(1);
  Start();
  test::TLineClient c(fx.ManagementPort());
  EXPECT_EQ(c.ReadReply(), (Lines{"200 Welcome"}));
  EXPECT_TRUE(c.WaitClosed(5000));
}

TEST_F(Management, OverlongLineIsRefused) {
  Start();
  test::TLineClient c(fx.ManagementPort());
  c.ReadReply();
  // 20000 bytes with no line end are refused with 500, and then the connection is closed.
  c.SendRaw(std::string(20000, 'A'));
  EXPECT_EQ(c.ReadReply(), (Lines{"500 Line too long"}));
  EXPECT_TRUE(c.WaitClosed(3000));
}

// Rules seen over real connections, from 127.0.0.x source addresses.
class RulesOverTls : public ::testing::Test {
 protected:
  // The rules are written before Start, so they are in force for the first request.
  void StartWith(const std::string& rules) {
    test::WriteFile(fx.Folder() / "rules.txt", rules);
    fx.Start();
  }
  // The three checks of the logged rule decisions are found by searching for " as per ".
  bool Served(const std::string& source) { return fx.Post("/", "<r/>", source).Status == 200; }
  Lines GateLines() {
    Lines out;
    for (const auto& l : fx.LogMessages())
      if (l.find(" as per ") != std::string::npos) out.push_back(l);
    return out;
  }
  TServerFixture fx;
};

TEST_F(RulesOverTls, RejectByDefaultAcceptNetworkRejectOne) {
  StartWith("POLICY REJECT\r\nACCEPT 127.0.0.0/24\r\nREJECT 127.0.0.5\r\n");
  EXPECT_FALSE(Served("127.0.0.5"));
  EXPECT_TRUE(Served("127.0.0.6"));
  EXPECT_FALSE(Served("127.0.1.1"));
  // Waits for the last decision line before reading the whole list.
  ASSERT_TRUE(fx.WaitForLog("127.0.1.1 Rejecting as per default policy."));
  EXPECT_EQ(GateLines(), (Lines{"127.0.0.5 Accepted as per rules.", "127.0.0.5 Rejecting as per rules.",
                                "127.0.0.6 Accepted as per rules.", "127.0.1.1 Rejecting as per default policy."}));
}

TEST_F(RulesOverTls, AcceptByDefaultRejectAllButRange) {
  StartWith("REJECT 0.0.0.0\r\nACCEPT 127.0.0.10-20\r\n");
  EXPECT_TRUE(Served("127.0.0.10"));
  EXPECT_TRUE(Served("127.0.0.20"));
  EXPECT_FALSE(Served("127.0.0.21"));
  ASSERT_TRUE(fx.WaitForLog("127.0.0.21 Rejecting as per rules."));
  EXPECT_EQ(GateLines(), (Lines{" 127.0.0.10 Accepted as per rules.", " 127.0.0.20 Accepted as per rules.",
                                "127.0.0.21 Rejecting as per rules."}));
}

// A range written with full addresses on both ends is logged once as invalid and skipped, and the
// /8 rule still admits the client.
TEST_F(RulesOverTls, TypoInRulesDoesNotCutClientsOff) {
  StartWith("POLICY REJECT\r\nACCEPT 127.0.0.10-127.0.0.20\r\nACCEPT 127.0.0.0/8\r\n");
  EXPECT_TRUE(Served("127.0.0.15"));
  EXPECT_EQ(Count(fx.LogMessages(), "Ignoring invalid rule pattern: 127.0.0.10-127.0.0.20"), 1u);
}

TEST_F(RulesOverTls, ReloadWhileClientsConnect) {
  // Both sets admit 127.0.0.2, each with its own line; set A closes 127.0.0.3, set B lets it
  // through silently. A mix of the two (policy of one, lists of the other, or lists half read)
  // would close 127.0.0.2 or write a line that neither set writes.
  const std::string a = "POLICY REJECT\r\nACCEPT 127.0.0.2\r\n";
  const std::string b = "POLICY ACCEPT\r\nREJECT 127.0.0.2\r\nACCEPT 127.0.0.2\r\n";
  StartWith(a);
  std::atomic<bool> done{false};
  std::atomic<int> served{0}, refused{0}, broken{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 32; ++t)
    clients.emplace_back([&, t] {
      const bool alwaysServed = t % 2 == 0;
      const std::string source = alwaysServed ? "127.0.0.2" : "127.0.0.3";
      while (!done) {
        int status = fx.Post("/", "<r/>", source).Status;
        if (status == 200) ++served;
        else if (status == 0 && !alwaysServed) ++refused;
        else ++broken;
      }
    });
  test::TLineClient manager(fx.ManagementPort());
  manager.ReadReply();
  for (int i = 0; i < 40; ++i) {
    // Writing a temporary file and renaming it over rules.txt means each reload reads one whole
    // set; i = 0 writes B, and then the sets take turns.
    test::WriteFile(fx.Folder() / "rules.tmp", i % 2 ? a : b);
    std::filesystem::rename(fx.Folder() / "rules.tmp", fx.Folder() / "rules.txt");
    EXPECT_EQ(manager.Command("RULESRELOAD " + kPw), (Lines{"200 Done"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  done = true;
  for (auto& c : clients) c.join();
  EXPECT_GT(served, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(broken, 0);
  // Each decision line must be one that set A or set B writes by itself.
  static const Lines allowed = {"127.0.0.2 Accepted as per rules.", "127.0.0.3 Rejecting as per default policy.",
                                " 127.0.0.2 Accepted as per rules."};
  for (const auto& line : GateLines()) EXPECT_EQ(Count(allowed, line), 1u) << line;
}

// A missing file stores nothing and logs nothing.
TEST(UsersFileLoader, UserWithoutNameIsSkippedAndMissingFileIsSilent) {
  test::TTempFolder dir;
  std::vector<std::pair<std::string, TUserEntry>> stored;
  Lines log;
  auto store = [&](const std::string& n, TUserEntry e) { stored.emplace_back(n, std::move(e)); };
  auto write = [&](const std::string& l) { log.push_back(l); };
  LoadUsers(dir / "users.xml", store, write);
  EXPECT_TRUE(stored.empty());
  EXPECT_TRUE(log.empty());
  // Only dee is stored: a has no username, " 1" with a space is not taken as status 1, and d has
  // no status; dee's missing password becomes empty and its missing bandwidth "0".
  test::WriteFile(dir / "users.xml",
                  "<?xml version=\"1.0\"?><any><a><status>1</status><password>p</password></a>"
                  "<b><status>1</status><username>dee</username></b>"
                  "<c><status> 1</status><username>eve</username></c>"
                  "<d><username>fay</username></d></any>");
  LoadUsers(dir / "users.xml", store, write);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].first, "dee");
  EXPECT_EQ(stored[0].second.Password, "");
  EXPECT_EQ(stored[0].second.Bandwidth, "0");
  EXPECT_EQ(log, (Lines{"Users loaded from xml file"}));
}

}  // namespace
}  // namespace qv
