// The service program as a real process: start and stop sequences, the published states, pause
// and continue, failed starts, and INSTALL / UNINSTALL.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ProcessProbe.h"
#include "platform/ServiceControl.h"
#include "service/Certificate.h"
#include "tests/service/HostProcess.h"
#include "tests/support/TempFolder.h"

namespace qv {
namespace {

using scm::State;
using test::PortAccepts;
using test::ReadFile;
using test::WaitUntil;
using test::WriteFile;
using Lines = std::vector<std::string>;

// Name under which the control layer keeps the service's record; it also names the published
// status file (kService + ".status") and begins every event-log entry.
const char* const kService = "QuorvaneServer";
// Prefix of an information entry in events.log, with tab-separated fields. Events() keeps only
// lines starting with it, so error entries, which carry "error" and other fields (see the
// failed-start test), are left out.
const char* const kInfo = "QuorvaneServer\tinformation\t0\t2\t";

// Each test gets a fresh home folder. The environment points the service program at it, so its
// configuration, certificate, event log, main.log and control-layer records all live there.
class ServiceHost : public ::testing::Test {
 protected:
  // The variables are set in this process's environment before any test starts a service program.
  void SetUp() override {
    ::setenv("QUORVANE_HOME", home_.Path().c_str(), 1);
    ::setenv("QUORVANE_EVENTLOG", (home_ / "events.log").c_str(), 1);
    ::setenv("QUORVANE_SCM_DIR", (home_ / "scm").c_str(), 1);
    // The missing-certificate test removes default.cer again to make the listeners fail.
    GenerateSelfSignedCertificate(home_ / "default.cer", home_ / "default.key");
    // Tests that need more settings overwrite quorvane.conf whole, so each rewrite repeats this
    // password line.
    WriteFile(home_ / "quorvane.conf", "default_management_password=Mgmt12345678\n");
    // main.log is read from logs/main.log, so the folder must exist before the service starts.
    std::filesystem::create_directory(home_ / "logs");
  }
  // Runs even after a failed assertion, so a service left running by the control layer does not
  // outlive its test or hold its ports.
  void TearDown() override {
    // A service that the control layer started is no child of ours: end it by its record.
    if (const auto status = scm::QueryStatus(kService); status && status->Pid > 0) {
      ::kill(status->Pid, SIGKILL);
      // A pid whose start time can no longer be read is taken as gone; only then is the next test
      // free of it.
      WaitUntil([&] { return !scm::ProcessStartTime(status->Pid); });
    }
    for (const char* name : {"QUORVANE_HOME", "QUORVANE_EVENTLOG", "QUORVANE_SCM_DIR"}) ::unsetenv(name);
  }

  // The ACC and Management fragments are inserted as given, with CRLF line ends. This lets a case
  // pass bad values or XML that is not well-formed.
  void WriteGcXml(const std::string& acc, const std::string& management) {
    WriteFile(home_ / "gc.xml", "<?xml version=\"1.0\"?>\r\n<global>\r\n<ACC>" + acc + "</ACC>\r\n<Management>" +
                                    management + "</Management>\r\n</global>\r\n");
  }
  // Remembers both ports so the test can later check that they accept connections while running
  // and are closed after the stop.
  void WriteGcXmlOnFreePorts() {
    appPort_ = test::FreePort();
    mgmtPort_ = test::FreePort();
    WriteGcXml("<port>" + std::to_string(appPort_) + "</port><IP>127.0.0.1</IP>",
               "<port>" + std::to_string(mgmtPort_) + "</port><IP>127.0.0.1</IP>");
  }

  std::string AllEvents() const { return ReadFile(home_ / "events.log"); }
  // The information entries' messages, in order.
  Lines Events() const {
    // Rereads the whole log on each call, so it can be polled inside WaitUntil.
    Lines messages;
    std::istringstream in(AllEvents());
    for (std::string line; std::getline(in, line);) {
      // rfind(kInfo, 0) == 0 is a prefix test. The message is what follows the prefix, up to the
      // line end.
      if (line.rfind(kInfo, 0) == 0) messages.push_back(line.substr(std::string(kInfo).size()));
    }
    return messages;
  }
  // Exact match of a whole message, not a substring.
  bool HasEvent(const std::string& message) const {
    const Lines events = Events();
    return std::find(events.begin(), events.end(), message) != events.end();
  }
  std::string MainLog() const { return ReadFile(home_ / "logs" / "main.log"); }

  // Parses the published status file as key=value lines, reading only state= and pid=. For
  // example, "pid=1234" gives substr(4) == "1234", so Pid is 1234. An empty read gives nullopt.
  // Other keys are ignored.
  std::optional<scm::TServiceStatus> Published() const {
    const auto text = ReadFile(home_ / "scm" / (std::string(kService) + ".status"));
    if (text.empty()) return std::nullopt;
    scm::TServiceStatus status;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("state=", 0) == 0) status.Current = static_cast<State>(std::stoi(line.substr(6)));
      if (line.rfind("pid=", 0) == 0) status.Pid = std::stoi(line.substr(4));
    }
    return status;
  }
  // Both state and pid must match, so a record left by an earlier service in the same home does
  // not count.
  bool WaitForPublished(State state, pid_t pid) const {
    return WaitUntil([&] {
      const auto status = Published();
      return status && status->Current == state && status->Pid == pid;
    });
  }

  // appPort_ and mgmtPort_ stay 0 until WriteGcXmlOnFreePorts runs.
  test::TTempFolder home_{"qvhost"};
  int appPort_ = 0;
  int mgmtPort_ = 0;
};

// Both stop signals run in one test. Each round deletes the logs and takes new ports, so its
// expectations start from empty files.
TEST_F(ServiceHost, RunsTheStartSequenceServesAndStopsOnTermOrInt) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    std::filesystem::remove(home_ / "events.log");
    std::filesystem::remove(home_ / "logs" / "main.log");
    WriteGcXmlOnFreePorts();
    test::TServiceChild service(home_ / "output");
    // Waiting also ends when the process ends, so an early exit does not burn the whole timeout.
    // The next assertion tells the two cases apart.
    ASSERT_TRUE(WaitUntil([&] { return HasEvent("Quorvane Service started") || service.Ended(); }))
        << AllEvents();
    ASSERT_FALSE(service.Ended()) << ReadFile(home_ / "output");
    // Exact sequence of information entries: the two Configuring lines carry the addresses from
    // gc.xml.
    Lines expected{"Starting Quorvane service",
                   "Configuring Quorvane Service on IP: 127.0.0.1:" + std::to_string(appPort_),
                   "Configuring Quorvane Management Service on IP: 127.0.0.1:" + std::to_string(mgmtPort_),
                   "Quorvane Service started"};
    EXPECT_EQ(Events(), expected);
    EXPECT_TRUE(WaitForPublished(State::Running, service.Pid()));
    EXPECT_TRUE(PortAccepts(appPort_));
    EXPECT_TRUE(PortAccepts(mgmtPort_));

    service.Signal(sig);
    ASSERT_TRUE(service.WaitForEnd());
    EXPECT_EQ(service.ExitCode(), 0);
    // The stop appends exactly two entries. Because the whole vector is compared, no other
    // information entry may appear between start and stop.
    expected.insert(expected.end(), {"Stoping Quorvane service", "Quorvane service is stoped"});
    EXPECT_EQ(Events(), expected);
    EXPECT_NE(MainLog().find(" -  Quorvane Server stoped. \n"), std::string::npos) << MainLog();
    // After the stop the record keeps the same pid with state Stopped, and both ports refuse
    // connections.
    EXPECT_TRUE(WaitForPublished(State::Stopped, service.Pid()));
    EXPECT_FALSE(PortAccepts(appPort_));
    EXPECT_FALSE(PortAccepts(mgmtPort_));
  }
}

// The engine's settings file is written afresh at every start from quorvane.conf (the tests of
// the service program over its database show the engine running on it).
TEST_F(ServiceHost, WritesTheEngineSettingsFromTheInstallationSettingsAtStart) {
  // engine_sort_memory_bytes=1048576 must appear as "TempCacheLimit = 1048576" in firebird.conf,
  // replacing the old value of 1.
  WriteFile(home_ / "quorvane.conf", "default_management_password=Mgmt12345678\nengine_sort_memory_bytes=1048576\n");
  std::filesystem::create_directory(home_ / "engine");
  WriteFile(home_ / "engine" / "firebird.conf", "TempCacheLimit = 1\n");
  WriteGcXmlOnFreePorts();
  test::TServiceChild service(home_ / "output");
  ASSERT_TRUE(WaitUntil([&] { return HasEvent("Quorvane Service started") || service.Ended(); })) << AllEvents();
  const std::string settings = ReadFile(home_ / "engine" / "firebird.conf");
  // The leading "\n" requires the line not to be the first in the file.
  EXPECT_NE(settings.find("\nTempCacheLimit = 1048576\n"), std::string::npos) << settings;
  // "TempCacheLimit = 1\n" is not a substring of "TempCacheLimit = 1048576\n" (a '0' follows the
  // '1'), so this checks that the old line is gone.
  EXPECT_EQ(settings.find("TempCacheLimit = 1\n"), std::string::npos) << settings;
  service.Signal(SIGTERM);
  ASSERT_TRUE(service.WaitForEnd());
}

// Engine settings that cannot be written leave the engine on its defaults: the start goes on,
// the event log holds the start's own entries only, and main.log says why.
TEST_F(ServiceHost, EngineSettingsThatCannotBeWrittenAreNotedInTheLogNotTheEventLog) {
  // A plain file where the engine folder should be makes writing firebird.conf fail.
  WriteFile(home_ / "engine", "a file where the engine's folder belongs");
  WriteGcXmlOnFreePorts();
  test::TServiceChild service(home_ / "output");
  ASSERT_TRUE(WaitUntil([&] { return HasEvent("Quorvane Service started") || service.Ended(); })) << AllEvents();
  const std::string all = AllEvents();
  // Counts every line in events.log against the information entries. The two match only if no
  // error or other entry was written, given one line per entry.
  EXPECT_EQ(static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n')), Events().size()) << all;
  EXPECT_NE(MainLog().find("Database engine settings not applied: "), std::string::npos) << MainLog();
  service.Signal(SIGTERM);
  ASSERT_TRUE(service.WaitForEnd());
}

// INSTALL SILENT registers the service; the pid taken after the start is compared after pause to
// show the same process goes on.
TEST_F(ServiceHost, ControlLayerStartsPausesContinuesAndStopsIt) {
  WriteGcXmlOnFreePorts();
  ASSERT_EQ(test::RunProgram(test::ServiceProgramFile(), {"INSTALL", "SILENT"}).ExitCode, 0);
  ASSERT_TRUE(scm::StartService(kService));
  ASSERT_TRUE(WaitUntil([] { return scm::QueryStatus(kService)->Current == State::Running; })) << AllEvents();
  const pid_t pid = scm::QueryStatus(kService)->Pid;

  // Pausing keeps the process and both listeners: the ports still accept.
  ASSERT_TRUE(scm::PauseService(kService));
  ASSERT_TRUE(WaitUntil([] { return scm::QueryStatus(kService)->Current == State::Paused; }));
  EXPECT_EQ(scm::QueryStatus(kService)->Pid, pid);
  EXPECT_TRUE(PortAccepts(appPort_)) << "a paused service keeps serving";
  EXPECT_TRUE(PortAccepts(mgmtPort_)) << "a paused service keeps serving";

  ASSERT_TRUE(scm::ContinueService(kService));
  ASSERT_TRUE(WaitUntil([] { return scm::QueryStatus(kService)->Current == State::Running; }));
  EXPECT_TRUE(PortAccepts(appPort_));

  ASSERT_TRUE(scm::StopService(kService));
  ASSERT_TRUE(WaitUntil([] { return scm::QueryStatus(kService)->Current == State::Stopped; }));
  // The record says Stopped first; this waits until the process itself has gone.
  EXPECT_TRUE(WaitUntil([&] { return !scm::ProcessStartTime(pid); }));
  EXPECT_TRUE(HasEvent("Quorvane service is stoped"));
  EXPECT_FALSE(PortAccepts(appPort_));
}

// Each case gives a bad ACC fragment and the start of the expected error text. The Management part
// has no port in every case.
TEST_F(ServiceHost, AFailedStartIsAnErrorEntryAndANonZeroExit) {
  struct Case {
    const char* What;
    std::string Acc;
    std::string Message;  // start of the error entry's text after "Service failed on start: "
  };
  const Case cases[] = {
      {"port with letters", "<port>8a8</port><IP>127.0.0.1</IP>", "'8a8' is not a valid integer value"},
      {"maxcon with letters", "<maxcon>many</maxcon>", "'many' is not a valid integer value"},
      {"not well-formed", "<port>8443</port><IP>127.0.0.1</ip>", "Start-end tags mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::filesystem::remove(home_ / "events.log");
    WriteGcXml(c.Acc, "<IP>127.0.0.1</IP>");
    test::TServiceChild service(home_ / "output");
    ASSERT_TRUE(service.WaitForEnd());
    EXPECT_NE(service.ExitCode(), 0);
    // find rather than equality, as Message is only the start of the entry's text.
    const std::string entry = "QuorvaneServer\terror\t0\t0\tService failed on start: " + c.Message;
    EXPECT_NE(AllEvents().find(entry), std::string::npos) << AllEvents();
    // The start entry is written before the failure, and the started entry never is.
    EXPECT_TRUE(HasEvent("Starting Quorvane service"));
    EXPECT_FALSE(HasEvent("Quorvane Service started"));
    // A failed start still publishes Stopped under its own pid.
    EXPECT_TRUE(WaitForPublished(State::Stopped, service.Pid()));
  }
}

// Without default.cer the start still reports success and Running, yet neither listener is
// activated and both ports stay closed.
TEST_F(ServiceHost, AMissingCertificateStillReportsStartedButNothingListens) {
  std::filesystem::remove(home_ / "default.cer");
  WriteGcXmlOnFreePorts();
  test::TServiceChild service(home_ / "output");
  ASSERT_TRUE(WaitUntil([&] { return HasEvent("Quorvane Service started") || service.Ended(); })) << AllEvents();
  ASSERT_FALSE(service.Ended());
  EXPECT_TRUE(WaitForPublished(State::Running, service.Pid()));
  const std::string log = MainLog();
  EXPECT_EQ(log.find("Quorvane Service activated"), std::string::npos) << log;
  EXPECT_EQ(log.find("Management Service activated"), std::string::npos) << log;
  // Besides construction and binding lines, main.log holds the error's text.
  std::istringstream lines(log);
  // Counts main.log lines that are not construction or binding lines. At least one such line is
  // taken to be the error's text.
  int others = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Initializing Quorvane server") == std::string::npos &&
        line.find("Loading ip bindings") == std::string::npos && line.find(" Initialized") == std::string::npos) {
      ++others;
    }
  }
  EXPECT_GE(others, 1) << log;
  EXPECT_FALSE(PortAccepts(appPort_));
  EXPECT_FALSE(PortAccepts(mgmtPort_));

  service.Signal(SIGTERM);
  ASSERT_TRUE(service.WaitForEnd());
  // The stop after this start still exits with 0.
  EXPECT_EQ(service.ExitCode(), 0);
}

TEST_F(ServiceHost, WithoutGcXmlItListensOnTheDefaultAddresses) {
  // Port 88 is below 1024, so binding it needs root. No gc.xml exists in this test, so the default
  // addresses are used.
  if (::geteuid() != 0) GTEST_SKIP() << "port 88 needs root";
  if (!test::PortFree(88) || !test::PortFree(1011)) GTEST_SKIP() << "port 88 or 1011 is busy";
  test::TServiceChild service(home_ / "output");
  ASSERT_TRUE(WaitUntil([&] { return HasEvent("Quorvane Service started") || service.Ended(); })) << AllEvents();
  ASSERT_FALSE(service.Ended());
  // Without gc.xml no Configuring entries are written, only the start's two.
  EXPECT_EQ(Events(), (Lines{"Starting Quorvane service", "Quorvane Service started"}));
  EXPECT_TRUE(PortAccepts(88));
  EXPECT_TRUE(PortAccepts(1011));
  // The binding line shows the default application address.
  EXPECT_NE(MainLog().find("127.0.0.1:88 Loading ip bindings"), std::string::npos) << MainLog();
  service.Signal(SIGTERM);
  ASSERT_TRUE(service.WaitForEnd());
  EXPECT_EQ(service.ExitCode(), 0);
}

// A socket of the test listening on a free loopback port.
class TListeningSocket {
 public:
  // sin_port is left 0, so bind lets the system pick a free port, and getsockname reads it back.
  // On failure the test is marked failed and Port() may return 0.
  TListeningSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
  }
  // The port stays taken until the object is destroyed.
  ~TListeningSocket() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The TCP sockets a process listens on: its socket descriptors that /proc/net lists as listening.
std::size_t ListeningSockets(pid_t pid) {
  // A socket descriptor's link reads "socket:[N]". substr(8, size - 9) strips the eight-character
  // head and the closing bracket: "socket:[12345]" (14 chars) gives substr(8, 5) == "12345".
  std::set<std::string> inodes;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::size_t listening = 0;
  // IPv4 and IPv6 listeners appear in separate tables, so both are scanned and their counts are
  // added.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(ReadFile(table));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string f[10];
      for (auto& x : f) fields >> x;  // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
      // Field 3 is the state in hex; "0A" is a listening socket. Field 9 is the inode matched
      // against the process's descriptors.
      if (f[3] == "0A" && inodes.count(f[9])) ++listening;
    }
  }
  return listening;
}

// Without metrics_address the service listens on its two ports only; with it, on a third that
// answers GET /metrics.
TEST_F(ServiceHost, MetricsAreOffByDefaultAndServedWhereConfigured) {
  // One port serves both rounds. In the off round, Status 0 is expected because metrics_address is
  // not set.
  const int metricsPort = test::FreePort();
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    std::filesystem::remove(home_ / "events.log");
    WriteFile(home_ / "quorvane.conf", "default_management_password=Mgmt12345678\n" +
                                           (on ? "metrics_address=127.0.0.1:" + std::to_string(metricsPort) + "\n"
                                               : std::string()));
    WriteGcXmlOnFreePorts();
    test::TServiceChild service(home_ / "output");
    ASSERT_TRUE(WaitUntil([&] { return HasEvent("Quorvane Service started") || service.Ended(); })) << AllEvents();
    ASSERT_FALSE(service.Ended()) << ReadFile(home_ / "output");
    // Two listeners are the application and management ports; metrics adds a third.
    EXPECT_EQ(ListeningSockets(service.Pid()), on ? 3u : 2u);
    const test::THttpResult scrape = test::PlainHttpGet(metricsPort, "/metrics");
    EXPECT_EQ(scrape.Status, on ? 200 : 0);
    if (on) {
      // The gauge must stand on its own line with value 0.
      EXPECT_NE(scrape.Body.find("\nquorvane_connections_open 0\n"), std::string::npos) << scrape.Body;
    }
    service.Signal(SIGTERM);
    ASSERT_TRUE(service.WaitForEnd());
    EXPECT_EQ(service.ExitCode(), 0);
  }
}

// An address that is no address refuses the start, as every bad value of quorvane.conf does; one
// that cannot be listened on (taken, not of this machine) is a main.log line, and the service
// serves without metrics.
TEST_F(ServiceHost, AMetricsAddressThatCannotBeUsedIsReported) {
  // A hostname, a missing port, port 0, a port above 65535, and an IPv6 address without brackets.
  // Each must stop the start with a non-zero exit and an error entry that quotes the value.
  for (const char* bad : {"localhost:9188", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "::1:9188"}) {
    SCOPED_TRACE(bad);
    std::filesystem::remove(home_ / "events.log");
    WriteFile(home_ / "quorvane.conf", std::string("default_management_password=Mgmt12345678\nmetrics_address=") + bad + "\n");
    WriteGcXmlOnFreePorts();
    test::TServiceChild service(home_ / "output");
    ASSERT_TRUE(service.WaitForEnd());
    EXPECT_NE(service.ExitCode(), 0);
    const std::string entry = std::string("QuorvaneServer\terror\t0\t0\tService failed on start: quorvane.conf: '") +
                              bad + "' is not a valid value for metrics_address (an IP address and a port, e.g. 127.0.0.1:9188)";
    EXPECT_NE(AllEvents().find(entry), std::string::npos) << AllEvents();
  }

  // Held open across the whole loop below, so its port stays in use.
  TListeningSocket taken;  // a port something else listens on
  const struct {
    std::string Address;
    std::string Reason;
  } unusable[] = {{"127.0.0.1:" + std::to_string(taken.Port()), "Address already in use"},
                  {"192.0.2.1:9188", "Cannot assign requested address"}};
  for (const auto& c : unusable) {
    SCOPED_TRACE(c.Address);
    std::filesystem::remove(home_ / "events.log");
    std::filesystem::remove(home_ / "logs" / "main.log");
    WriteFile(home_ / "quorvane.conf", "default_management_password=Mgmt12345678\nmetrics_address=" + c.Address + "\n");
    WriteGcXmlOnFreePorts();
    test::TServiceChild service(home_ / "output");
    ASSERT_TRUE(WaitUntil([&] { return HasEvent("Quorvane Service started") || service.Ended(); })) << AllEvents();
    ASSERT_FALSE(service.Ended()) << ReadFile(home_ / "output");
    EXPECT_NE(MainLog().find("Metrics endpoint not started: Could not bind socket " + c.Address + ": " + c.Reason),
              std::string::npos)
        << MainLog();
    // The application port still answers although metrics could not start.
    EXPECT_EQ(test::HttpsPost(appPort_, "/", "<r></r>").Status, 200);
    EXPECT_EQ(ListeningSockets(service.Pid()), 2u);
    service.Signal(SIGTERM);
    ASSERT_TRUE(service.WaitForEnd());
    EXPECT_EQ(service.ExitCode(), 0);
  }
}

// trusted_proxies reaches the application port: the balancer's header is read, and a connection
// from it without one is closed. A list that cannot be read refuses the start.
TEST_F(ServiceHost, TrustedProxiesComeFromQuorvaneConf) {
  // The list mixes an IPv4 address and an IPv6 prefix. main.log echoes it as written.
  WriteFile(home_ / "quorvane.conf", "default_management_password=Mgmt12345678\ntrusted_proxies=127.0.0.2, fd00::/8\n");
  WriteGcXmlOnFreePorts();
  {
    test::TServiceChild service(home_ / "output");
    ASSERT_TRUE(WaitUntil([&] { return HasEvent("Quorvane Service started") || service.Ended(); })) << AllEvents();
    ASSERT_FALSE(service.Ended()) << ReadFile(home_ / "output");
    EXPECT_NE(MainLog().find("Client addresses taken from PROXY headers of 127.0.0.2, fd00::/8"), std::string::npos);
    test::TRequest request;
    request.SourceAddress = "127.0.0.2";
    request.Body = "<r></r>";
    // A PROXY header from a listed source is read and the request succeeds. The same request
    // without it gets Status 0. A request from the default source, which is not listed, needs no
    // header.
    request.Preamble = "PROXY TCP4 192.0.2.7 127.0.0.1 56324 443\r\n";
    EXPECT_EQ(test::HttpsRequest(appPort_, request).Status, 200);
    request.Preamble.clear();
    EXPECT_EQ(test::HttpsRequest(appPort_, request).Status, 0);
    EXPECT_EQ(test::HttpsPost(appPort_, "/", "<r></r>").Status, 200);
    service.Signal(SIGTERM);
    ASSERT_TRUE(service.WaitForEnd());
  }
  std::filesystem::remove(home_ / "events.log");
  // An entry that is neither an address nor a prefix refuses the start. gc.xml from the first part
  // is still in place.
  WriteFile(home_ / "quorvane.conf", "default_management_password=Mgmt12345678\ntrusted_proxies=balancer\n");
  test::TServiceChild refused(home_ / "output");
  ASSERT_TRUE(refused.WaitForEnd());
  EXPECT_NE(refused.ExitCode(), 0);
  EXPECT_NE(AllEvents().find("quorvane.conf: 'balancer' is not a valid value for trusted_proxies"), std::string::npos)
      << AllEvents();
}

// Case is ignored, and a leading -, -- or / is accepted. Each pair uninstalls what it installed,
// so the next pair starts with nothing registered.
TEST_F(ServiceHost, InstallAndUninstallAcceptEverySpellingOfTheSwitches) {
  const std::pair<const char*, const char*> spellings[] = {
      {"INSTALL", "UNINSTALL"}, {"install", "uninstall"}, {"-Install", "-UnInstall"},
      {"--INSTALL", "--uninstall"}, {"/install", "/UNINSTALL"}};
  for (const auto& [install, uninstall] : spellings) {
    SCOPED_TRACE(install);
    const auto installed = test::RunProgram(test::ServiceProgramFile(), {install});
    EXPECT_EQ(installed.ExitCode, 0) << installed.Output;
    EXPECT_NE(installed.Output.find("installed successfully"), std::string::npos) << installed.Output;
    const auto reg = scm::FindRegistration(kService);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->DisplayName, "QuorvaneService");
    // Compared after canonicalising, so a relative or linked program path still matches the
    // registered one.
    EXPECT_EQ(std::filesystem::path(reg->Program), std::filesystem::canonical(test::ServiceProgramFile()));
    EXPECT_EQ(reg->StartType, "automatic");
    EXPECT_TRUE(reg->StopAllowed && reg->PauseAllowed && !reg->Interactive);
    EXPECT_EQ(reg->WaitHintMs, 5000);

    const auto removed = test::RunProgram(test::ServiceProgramFile(), {uninstall});
    EXPECT_EQ(removed.ExitCode, 0) << removed.Output;
    EXPECT_NE(removed.Output.find("uninstalled successfully"), std::string::npos) << removed.Output;
    EXPECT_FALSE(scm::FindRegistration(kService));
  }
}

// Cases run in order and depend on each other. The first install makes the second fail with 1, and
// the first uninstall makes the next two fail. START, no switch, or both switches give 2 and print
// even without SILENT.
TEST_F(ServiceHost, SilentSwitchHidesTheOutcomeButNotTheExitCode) {
  struct Case {
    Lines Args;
    int ExitCode;
    bool Printed;
  };
  const Case cases[] = {
      {{"/SILENT", "/INSTALL"}, 0, false},
      {{"INSTALL"}, 1, true},  // already installed
      {{"install", "silent"}, 1, false},
      {{"UNINSTALL", "-silent"}, 0, false},
      {{"UNINSTALL"}, 1, true},  // not installed any more
      {{"--uninstall", "--Silent"}, 1, false},
      {{"START"}, 2, true},
      {{}, 2, true},
      {{"INSTALL", "UNINSTALL"}, 2, true},
  };
  for (const Case& c : cases) {
    std::string args;
    // The arguments are joined only for the trace; the trailing space is harmless.
    for (const auto& a : c.Args) args += a + " ";
    SCOPED_TRACE(args);
    const auto result = test::RunProgram(test::ServiceProgramFile(), c.Args);
    EXPECT_EQ(result.ExitCode, c.ExitCode) << result.Output;
    // Only whether anything was printed is checked, not the text.
    EXPECT_EQ(!result.Output.empty(), c.Printed) << result.Output;
  }
}

}  // namespace
}  // namespace qv
