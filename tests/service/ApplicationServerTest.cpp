// TQVServer's life: construction, bindings, activation and its failure paths, deactivation, and
// the application listener's connection handling (TLS only, methods, limits, time-outs, count).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/support/FirebirdServer.h"
#include "tests/support/ServerFixture.h"

namespace qv {
namespace {

using test::TServerFixture;
using Lines = std::vector<std::string>;

bool Contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool Eventually(const std::function<bool()>& condition, int ms = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The log's messages (without the note of a new audit key). A folder without a database logs nothing about it when the database is a
// file here; with the database on a server, only an attach tells that it is not there, and the
// activation logs the server's answer, which names the database: those lines are left out.
Lines ActivationMessages(const TServerFixture& fx) {
  Lines lines = fx.LogMessages();
  // A folder not made by setup has no audit key: the first start with books makes it and says so.
  std::erase_if(lines, [](const std::string& line) { return line.rfind("Made the audit key ", 0) == 0; });
  if (test::ServerModeTests()) {
    const std::string database = (fx.Folder() / "database" / "QUORVANE").string();
    std::erase_if(lines, [&](const std::string& line) { return line.find(database) != std::string::npos; });
  }
  return lines;
}

// A listening socket holding a port, to make a binding fail.
struct TPortHolder {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  TPortHolder() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~TPortHolder() { ::close(fd); }
};

TEST(ServerLife, ActivationAndDeactivationLogLines) {
  TServerFixture fx;
  fx.Start();
  const int app = fx.AppPort(), mgmt = fx.ManagementPort();
  EXPECT_TRUE(test::PortAccepts(app));
  EXPECT_TRUE(test::PortAccepts(mgmt));
  fx.Stop();
  EXPECT_EQ(ActivationMessages(fx), (Lines{"Initializing Quorvane server", "127.0.0.1:0 Loading ip bindings",
                                     "127.0.0.1:0 Initialized", "Quorvane Service activated",
                                     "Management Service activated", " Quorvane Server stoped."}));
  EXPECT_NE(fx.Log().find(" -  Quorvane Server stoped. \n"), std::string::npos);  // two spaces after the dash
  EXPECT_FALSE(test::PortAccepts(app));
  EXPECT_FALSE(test::PortAccepts(mgmt));
}

// A restore copies the chosen backup beside the database file before it replaces the file; a run
// that ended in the middle leaves that copy behind, and the next start removes it (but never the
// copy of a restore that a live process is making).
TEST(ServerLife, ActivationRemovesTheCopiesOfInterruptedRestores) {
  TServerFixture fx;
  const auto database = fx.Folder() / "database";
  std::filesystem::create_directories(database);
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const auto abandoned = database / (".QUORVANE." + std::to_string(gone) + "-1.restore");
  const auto live = database / (".QUORVANE." + std::to_string(::getpid()) + "-7.restore");
  const auto others = {database / ".QUORVANE.x-1.restore", database / "QUORVANE.1-1.restore", database / "notes.txt"};
  for (const auto& file : {abandoned, live}) test::WriteFile(file, "copy");
  for (const auto& file : others) test::WriteFile(file, "kept");
  fx.Start();
  EXPECT_FALSE(std::filesystem::exists(abandoned));
  EXPECT_TRUE(std::filesystem::exists(live));
  for (const auto& file : others) EXPECT_TRUE(std::filesystem::exists(file)) << file;
}

TEST(ServerLife, UsersFileIsReadAtActivation) {
  TServerFixture fx;
  test::WriteFile(fx.Folder() / "users.xml",
                  "<users><u><status>1</status><username>ann</username><password>p</password>"
                  "<homedir>/h</homedir></u></users>");
  fx.Start();
  EXPECT_TRUE(Contains(fx.LogMessages(), "Users loaded from xml file"));
  EXPECT_NE(fx.Server().SessionTable().FindUser("ann"), nullptr);
}

TEST(ServerLife, BadUsersFileAtActivationIsLoggedAndServiceRuns) {
  TServerFixture fx;
  test::WriteFile(fx.Folder() / "users.xml", "<users><u></users>");
  fx.Start();
  Lines log = ActivationMessages(fx);
  EXPECT_TRUE(Contains(log, "Management Service activated"));
  EXPECT_FALSE(Contains(log, "Users loaded from xml file"));
  EXPECT_EQ(log.size(), 6u) << testing::PrintToString(log);  // the parser's error text as the last line
  EXPECT_NE(log.back().find("users.xml"), std::string::npos);
  EXPECT_EQ(fx.Server().SessionTable().Size(), 0u);
}

struct TFailedStart {
  Lines Log;
  bool AppAccepts;
  bool ManagementAccepts;
};

// Activates a server on the given application bindings (and a free management port).
TFailedStart StartWith(const std::vector<std::pair<std::string, int>>& bindings, bool missingCertificate) {
  TServerFixture fx;
  test::WriteFile(fx.Folder() / "users.xml", "<users/>");
  test::InstallTestCertificate(fx.Folder());
  TQVServer& s = fx.Server();
  s.SetLogDir((fx.Folder() / "logs").string());
  s.SetCertFile((fx.Folder() / (missingCertificate ? "missing.cer" : "default.cer")).string());
  s.SetKeyFile((fx.Folder() / "default.key").string());
  s.SetManagementPassword(TServerFixture::kPassword);
  const int mgmt = test::FreePort();
  for (const auto& [address, port] : bindings) s.AddApplicationBinding(address, port);
  s.AddManagementBinding("127.0.0.1", mgmt);
  s.Activate();
  TFailedStart result{fx.LogMessages(), false, test::PortAccepts(mgmt)};
  for (const auto& [address, port] : bindings)
    if (address == "127.0.0.1") result.AppAccepts = result.AppAccepts || test::PortAccepts(port);
  return result;
}

void ExpectStoppedAfterApplicationListener(const TFailedStart& s, const std::string& errorPart) {
  EXPECT_FALSE(Contains(s.Log, "Quorvane Service activated"));
  EXPECT_FALSE(Contains(s.Log, "Management Service activated"));
  EXPECT_FALSE(Contains(s.Log, "Users loaded from xml file"));
  EXPECT_FALSE(s.AppAccepts);
  EXPECT_FALSE(s.ManagementAccepts);
  bool named = false;
  for (const auto& line : s.Log) named = named || line.find(errorPart) != std::string::npos;
  EXPECT_TRUE(named) << errorPart;
}

TEST(ServerLife, MissingCertificateStopsActivation) {
  TFailedStart s = StartWith({{"127.0.0.1", test::FreePort()}}, true);
  ExpectStoppedAfterApplicationListener(s, "missing.cer");
}

TEST(ServerLife, AddressThisMachineDoesNotHaveStopsActivation) {
  // Binding only: no packet is ever sent to the address.
  const int port = test::FreePort();
  TFailedStart s = StartWith({{"127.0.0.1", test::FreePort()}, {"10.255.255.1", port}}, false);
  ExpectStoppedAfterApplicationListener(s, "Cannot assign requested address");
  EXPECT_TRUE(Contains(s.Log, "10.255.255.1:" + std::to_string(port) + " Loading ip bindings"));
  EXPECT_TRUE(Contains(s.Log, "10.255.255.1:" + std::to_string(port) + " Initialized"));
}

TEST(ServerLife, PortInUseStopsActivation) {
  TPortHolder holder;
  TFailedStart s = StartWith({{"127.0.0.1", holder.port}}, false);
  EXPECT_FALSE(Contains(s.Log, "Quorvane Service activated"));
  EXPECT_FALSE(s.ManagementAccepts);
}

TEST(ServerLife, ManagementBindFailureLeavesApplicationServing) {
  TPortHolder holder;
  TServerFixture fx;
  test::WriteFile(fx.Folder() / "users.xml", "<users/>");
  fx.Server().AddApplicationBinding("127.0.0.1", 0);
  fx.Server().AddManagementBinding("127.0.0.1", holder.port);
  fx.Start(false);
  Lines log = fx.LogMessages();
  EXPECT_TRUE(Contains(log, "Quorvane Service activated"));
  EXPECT_FALSE(Contains(log, "Management Service activated"));
  EXPECT_FALSE(Contains(log, "Users loaded from xml file"));
  EXPECT_EQ(fx.Post("/", "<r/>").Status, 200);
}

TEST(ServerLife, BindingLogLinesAndBadPort) {
  TServerFixture fx;
  fx.Server().AddApplicationBinding("127.0.0.1", 88);
  fx.Server().AddApplicationBinding("127.0.0.1", 70000);
  Lines log = fx.LogMessages();
  EXPECT_EQ(log, (Lines{"Initializing Quorvane server", "127.0.0.1:88 Loading ip bindings",
                        "127.0.0.1:88 Initialized", "127.0.0.1:70000 Loading ip bindings",
                        "Invalid port 70000"}));
}

TEST(ServerLife, NoApplicationBindingServesNothingButManagement) {
  TServerFixture fx;
  fx.Server().AddManagementBinding("127.0.0.1", 0);
  fx.Start(false);
  EXPECT_TRUE(fx.Server().ApplicationPorts().empty());
  EXPECT_EQ(fx.Manage(std::string("USERSSTATUS ") + TServerFixture::kPassword), (Lines{"200 0"}));
}

class Listener : public ::testing::Test {
 protected:
  TServerFixture fx;
  // Every connection that gets past the TLS handshake leaves a line: "<peer> Accepted as per rules."
  void StartLoggingGate() {
    test::WriteFile(fx.Folder() / "rules.txt", "POLICY REJECT\r\nACCEPT 0.0.0.0\r\n");
    fx.Start();
  }
  std::size_t GateLines() {
    std::size_t n = 0;
    for (const auto& l : fx.LogMessages()) n += l.find("Accepted as per rules.") != std::string::npos;
    return n;
  }
};

TEST_F(Listener, ClientWithoutTlsNeverGetsPastTheHandshake) {
  StartLoggingGate();
  test::TSocket plain("127.0.0.1", fx.AppPort());
  plain.SendAll("POST /Login HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  char buf[512];
  ssize_t n = ::recv(plain.Fd(), buf, sizeof buf, 0);
  std::string got = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  EXPECT_EQ(got.find("HTTP/"), std::string::npos) << got;
  EXPECT_TRUE(plain.WaitClosed(5000));
  EXPECT_EQ(GateLines(), 0u);
  // a TLS client right after does pass
  EXPECT_EQ(fx.Post("/", "<r/>").Status, 200);
  EXPECT_EQ(GateLines(), 1u);
}

TEST_F(Listener, OtherMethodsGet501) {
  fx.Start();
  for (const char* method : {"PUT", "DELETE", "OPTIONS", "PATCH"}) {
    test::TRequest r;
    r.Method = method;
    r.Target = "/Login";
    r.Body = "<r/>";
    test::THttpResult reply = fx.Request(r);
    EXPECT_EQ(reply.Status, 501) << method;
    EXPECT_EQ(reply.Header("Connection"), "close");
  }
}

TEST_F(Listener, OversizedBodyIsRefused) {
  fx.Server().SetMaxRequestBytes(1000);
  fx.Start();
  EXPECT_EQ(fx.Post("/", "<r>" + std::string(900, 'a') + "</r>").Status, 200);
  test::THttpResult big = fx.Post("/", "<r>" + std::string(5000, 'a') + "</r>");
  EXPECT_TRUE(big.Status == 413 || big.Status == 0) << big.Status;
}

TEST_F(Listener, ExpectContinueIsAnswered) {
  fx.Start();
  test::TTlsConnection c(fx.AppPort());
  ASSERT_TRUE(c.Handshake());
  const std::string body = "<r><sessionid>x</sessionid></r>";
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(c.Send(body));
  std::string raw = c.ReadAll();
  EXPECT_EQ(raw.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << raw;
  EXPECT_NE(raw.find("Not Authorized"), std::string::npos);
}

TEST_F(Listener, SilentAndStalledClientsAreDroppedAfterTheTimeout) {
  fx.Server().SetConnectionTimeout(1);
  fx.Start();
  test::TSocket silent("127.0.0.1", fx.AppPort());                 // sends nothing at all
  test::TSocket halfHello("127.0.0.1", fx.AppPort());              // stalls in the handshake
  halfHello.SendAll(std::string("\x16\x03\x01\x00\xff", 5));
  test::TTlsConnection midRequest(fx.AppPort());                   // stalls in the request
  ASSERT_TRUE(midRequest.Handshake());
  ASSERT_TRUE(midRequest.Send("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n<r>"));
  EXPECT_TRUE(silent.WaitClosed(5000));
  EXPECT_TRUE(halfHello.WaitClosed(5000));
  EXPECT_TRUE(midRequest.WaitClosed(5000));
  EXPECT_TRUE(Eventually([&] { return fx.Server().OpenConnectionCount() == 0; }));
}

TEST_F(Listener, OpenConnectionCountFollowsConnections) {
  fx.Start();
  EXPECT_EQ(fx.Server().OpenConnectionCount(), 0u);
  {
    std::vector<std::unique_ptr<test::TSocket>> held;
    for (int i = 0; i < 5; ++i) held.push_back(std::make_unique<test::TSocket>("127.0.0.1", fx.AppPort()));
    EXPECT_TRUE(Eventually([&] { return fx.Server().OpenConnectionCount() == 5; }));
  }
  EXPECT_TRUE(Eventually([&] { return fx.Server().OpenConnectionCount() == 0; }));
  fx.Post("/", "<r/>");
  EXPECT_TRUE(Eventually([&] { return fx.Server().OpenConnectionCount() == 0; }));
}

// The exchange ends with the reply: a client that reads it and then neither closes nor answers
// the close notice does not keep the connection open (or counted) until the idle time-out.
TEST_F(Listener, AnAnsweredConnectionIsClosedWithoutWaitingForTheClient) {
  fx.Start();  // idle time-out 30 s
  test::TTlsConnection c(fx.AppPort());
  ASSERT_TRUE(c.Handshake());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     "Content-Length: 4\r\n\r\n<r/>"));
  EXPECT_TRUE(c.WaitClosed(5000));
  EXPECT_TRUE(Eventually([&] { return fx.Server().OpenConnectionCount() == 0; }));
  EXPECT_EQ(fx.Manage(std::string("USERSSTATUS ") + test::TServerFixture::kPassword), (Lines{"200 0"}));
}

// The rules judge by the address alone, so a rejected client is closed before its TLS handshake:
// it costs the service no handshake, and it holds no connection while one would run.
TEST_F(Listener, ARejectedClientIsClosedBeforeItsHandshake) {
  test::WriteFile(fx.Folder() / "rules.txt", "POLICY REJECT\r\n");
  fx.Start();
  test::TTlsConnection c(fx.AppPort());
  EXPECT_FALSE(c.Handshake());
  EXPECT_TRUE(c.WaitClosed(5000));
  EXPECT_TRUE(fx.WaitForLog("127.0.0.1 Rejecting as per default policy."));
  EXPECT_TRUE(Eventually([&] { return fx.Server().OpenConnectionCount() == 0; }));
}

TEST_F(Listener, DeactivateClosesOpenConnections) {
  fx.Start();
  test::TTlsConnection idle(fx.AppPort());
  ASSERT_TRUE(idle.Handshake());
  test::TLineClient manager(fx.ManagementPort());
  EXPECT_EQ(manager.ReadReply(), (Lines{"200 Welcome"}));
  EXPECT_TRUE(Eventually([&] { return fx.Server().OpenConnectionCount() == 1; }));
  fx.Stop();
  EXPECT_TRUE(idle.WaitClosed(3000));
  EXPECT_TRUE(manager.WaitClosed(3000));
  EXPECT_EQ(fx.Server().OpenConnectionCount(), 0u);
}

TEST_F(Listener, ManyConcurrentClientsAllAnswered) {
  fx.Start();
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 16; ++t)
    clients.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        if (fx.Post("/", "<r><sessionid>n</sessionid></r>").Status == 200) ++good;
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(good, 160);
}

}  // namespace
}  // namespace qv
