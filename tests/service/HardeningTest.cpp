// The service program as root or an outsider would meet it: a flood of attributes from a client
// without a session costs no more memory than the bodies in flight; backups are the owner's alone
// whatever the umask; started as root, the service runs as the owner of its program folder.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ServiceControl.h"
#include "processor/xml/ReplyDocument.h"
#include "tests/service/HostProcess.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/SessionRequest.h"
#include "tests/support/TempFolder.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

const char* const kAdmin = "admin";
const char* const kPassword = "Hard-Passw0rd";

// A figure of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), or the whole line's value as text.
std::string StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) {
      std::string value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return {};
}
long Kilobytes(pid_t pid, const std::string& name) { return std::atol(StatusField(pid, name).c_str()); }

std::string SessionOf(const THttpResult& login) {
  const std::string open = "<sessionid>", close = "</sessionid>";
  const std::size_t at = login.Body.find(open);
  if (at == std::string::npos) return {};
  return login.Body.substr(at + open.size(), login.Body.find(close, at) - at - open.size());
}

std::string LoginBody() {
  return std::string("<r><user>") + kAdmin + "</user><password>" + kPassword + "</password></r>";
}

fs::path OnlyBackup(const fs::path& home) {
  for (const auto& entry : fs::directory_iterator(home / "database" / "backups")) return entry.path();
  return {};
}

struct stat Stat(const fs::path& file) {
  struct stat info {};
  ::stat(file.c_str(), &info);
  return info;
}

// Eight clients without a session at once, each with a body of 16 MiB that is one start tag of
// millions of attributes: each is refused at its 257th attribute, and the service grows by no more
// than twice the bytes it holds in flight and 64 MB besides (it once kept a view per attribute and
// a sorted copy of them: over 100 MB for each such body).
TEST(Hardening, AnAttributeFloodCostsNoMoreThanTheBytesInFlight) {
  TTempFolder home("qvflood");
  PrepareProgramFolder(home.Path(), kAdmin, kPassword, false);
  TServiceProcess service(home.Path());
  service.Start();
  ASSERT_FALSE(SessionOf(service.Post("/Login", LoginBody())).empty());

  constexpr std::size_t kBody = 16 * 1024 * 1024;
  constexpr int kClients = 8;
  std::string body = "<r";
  while (body.size() + 8 < kBody) body += " a='1'";
  body += "/>";
  const long before = Kilobytes(service.Pid(), "VmRSS");
  std::vector<THttpResult> replies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      TRequest request;
      request.Target = "/GetOptions";
      request.Body = body;
      request.TimeoutMs = 120000;
      replies[i] = HttpsRequest(service.AppPort(), request);
    });
  }
  for (auto& c : clients) c.join();
  for (const THttpResult& r : replies) {
    EXPECT_EQ(r.Status, 500);
    EXPECT_NE(r.Body.find("Element with more than 256 attributes at offset"), std::string::npos) << r.Body;
  }
  const long grown = Kilobytes(service.Pid(), "VmHWM") - before;
  const long allowed = (2 * static_cast<long>(kBody) * kClients + 64L * 1000 * 1000) / 1024;
  std::cout << "attribute flood: grew " << grown / 1024 << " MiB for " << kClients * kBody / (1024 * 1024)
            << " MiB in flight (at most " << allowed / 1024 << " MiB)\n";
  if (kResidentSizeMeaningful) {
    EXPECT_LE(grown, allowed);
  }
  EXPECT_TRUE(service.Running());
}

// Whatever umask the service was started with, a backup it takes (a copy of the database file, or
// the server's backup stream in server mode) is readable by its owner only.
TEST(Hardening, BackupsAreTheOwnersAloneWhateverTheUmask) {
  TTempFolder home("qvbackupmode");
  PrepareProgramFolder(home.Path(), kAdmin, kPassword, false);
  TServiceProcess service(home.Path());
  const mode_t was = ::umask(022);
  service.Start();
  ::umask(was);
  const std::string session = SessionOf(service.Post("/Login", LoginBody()));
  ASSERT_FALSE(session.empty());
  ASSERT_TRUE(Succeeded(service.Post("/RequestBackup", InSession(session, ""))));
  const fs::path backup = OnlyBackup(home.Path());
  ASSERT_FALSE(backup.empty());
  EXPECT_EQ(Stat(backup).st_mode & 07777, 0600u) << backup;
}

// --- Started as root ---

// A program folder prepared by setup (as root), with gc.xml on free ports, the control records and
// the event log inside it, and a main.log of root's as an earlier run as root left it.
class StartedAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "starting the service as root needs root";
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    nobodyUid_ = nobody->pw_uid;
    nobodyGid_ = nobody->pw_gid;
    PrepareProgramFolder(home_.Path(), kAdmin, kPassword, false);
    fs::create_directories(home_ / "logs");
    WriteFile(home_ / "logs" / "main.log", "Mon Jan  5 09:00:00 2026 - an earlier run as root \n");
    ::setenv("QUORVANE_HOME", home_.Path().c_str(), 1);
    ::setenv("QUORVANE_EVENTLOG", (home_ / "events.log").c_str(), 1);
    ::setenv("QUORVANE_SCM_DIR", (home_ / "scm").c_str(), 1);
  }
  void TearDown() override {
    // A service the control layer started is no child of ours: end it by its record.
    if (const auto status = scm::QueryStatus("QuorvaneServer"); status && status->Pid > 0) {
      ::kill(status->Pid, SIGKILL);
      WaitUntil([&] { return ::kill(status->Pid, 0) != 0; });
    }
    for (const char* name : {"QUORVANE_HOME", "QUORVANE_EVENTLOG", "QUORVANE_SCM_DIR"}) ::unsetenv(name);
  }

  // gc.xml with the application port on appPort and the management port on a free one.
  void WriteGcXml(int appPort) {
    WriteFile(home_ / "gc.xml", "<global><ACC><port>" + std::to_string(appPort) +
                                    "</port><IP>127.0.0.1</IP></ACC><Management><port>" +
                                    std::to_string(FreePort()) + "</port><IP>127.0.0.1</IP></Management></global>");
  }

  // Gives everything in the folder but main.log (and the folder itself when whole) to nobody.
  void GiveToNobody(bool whole) {
    for (const auto& entry : fs::recursive_directory_iterator(home_.Path())) {
      if (entry.path().filename() != "main.log") ::lchown(entry.path().c_str(), nobodyUid_, nobodyGid_);
    }
    if (whole) ::chown(home_.Path().c_str(), nobodyUid_, nobodyGid_);
  }

  // The user and group ids of the process (real, effective, saved, file system), its groups and
  // whether any of its threads holds a capability.
  struct TIdentity {
    std::string Uid, Gid, Groups;
    bool Capabilities = false;
  };
  static TIdentity IdentityOf(pid_t pid) {
    TIdentity id{StatusField(pid, "Uid"), StatusField(pid, "Gid"), StatusField(pid, "Groups"), false};
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      std::ifstream in(task.path() / "status");
      for (std::string line; std::getline(in, line);) {
        if ((line.rfind("CapEff:", 0) == 0 || line.rfind("CapPrm:", 0) == 0) &&
            line.find_first_not_of("0", line.find_first_not_of(" \t", 7)) != std::string::npos) {
          id.Capabilities = true;
        }
      }
    }
    return id;
  }

  std::string Ids(uid_t id) const {
    const std::string one = std::to_string(id);
    return one + "\t" + one + "\t" + one + "\t" + one;
  }

  TTempFolder home_{"qvroot"};
  uid_t nobodyUid_ = 0;
  gid_t nobodyGid_ = 0;
};

// A free port below 1024 on loopback, or 0.
int FreeLowPort() {
  for (int port = 950; port < 1024; ++port) {
    if (PortFree(port)) return port;
  }
  return 0;
}

// Owned by nobody, the folder makes the service nobody's: every id of the process, its groups
// (nobody's own, none of root's) and no capability left in any thread, after it opened a port below
// 1024. The main.log root left is handed over and written on; backups are nobody's and 0600.
TEST_F(StartedAsRoot, ItRunsAsTheOwnerOfItsProgramFolder) {
  const int port = FreeLowPort();
  ASSERT_NE(port, 0);
  WriteGcXml(port);
  GiveToNobody(true);
  TServiceChild service(home_ / "output");
  ASSERT_TRUE(WaitUntil([&] { return PortAccepts(port) || service.Ended(); }, 60)) << ReadFile(home_ / "output");
  ASSERT_FALSE(service.Ended()) << ReadFile(home_ / "output") << ReadFile(home_ / "events.log");

  const TIdentity id = IdentityOf(service.Pid());
  EXPECT_EQ(id.Uid, Ids(nobodyUid_));
  EXPECT_EQ(id.Gid, Ids(nobodyGid_));
  EXPECT_EQ((" " + id.Groups + " ").find(" 0 "), std::string::npos) << id.Groups;
  EXPECT_FALSE(id.Capabilities);

  const std::string session = SessionOf(HttpsPost(port, "/Login", LoginBody()));
  ASSERT_FALSE(session.empty()) << ReadFile(home_ / "logs" / "main.log");
  ASSERT_TRUE(Succeeded(HttpsPost(port, "/RequestBackup", InSession(session, ""))));
  const struct stat backup = Stat(OnlyBackup(home_.Path()));
  EXPECT_EQ(backup.st_uid, nobodyUid_);
  EXPECT_EQ(backup.st_mode & 07777, 0600u);

  const std::string log = ReadFile(home_ / "logs" / "main.log");
  EXPECT_EQ(Stat(home_ / "logs" / "main.log").st_uid, nobodyUid_);
  EXPECT_NE(log.find("an earlier run as root"), std::string::npos);
  EXPECT_NE(log.find("Started as root: running as nobody (uid " + std::to_string(nobodyUid_) + ")"),
            std::string::npos)
      << log;
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(home_ / "scm" / "QuorvaneServer.status").find("state=4") != std::string::npos; }));

  service.Signal(SIGTERM);
  ASSERT_TRUE(service.WaitForEnd(60));
  EXPECT_EQ(service.ExitCode(), 0);
  EXPECT_NE(ReadFile(home_ / "logs" / "main.log").find("Quorvane Server stoped."), std::string::npos);
}

// Started by the control layer as root (the desktop's way), with the control folder laid out as
// the package lays it out (root's, open to the service's group, sticky): the record root wrote
// for the start becomes the service's, which publishes its states as nobody; it stops on request.
TEST_F(StartedAsRoot, TheControlLayerStartsItAsTheFolderOwner) {
  const int port = FreePort();
  WriteGcXml(port);
  GiveToNobody(true);
  fs::create_directory(home_ / "scm");
  ::chown((home_ / "scm").c_str(), 0, nobodyGid_);
  ::chmod((home_ / "scm").c_str(), 01775);
  ASSERT_EQ(RunProgram(ServiceProgramFile(), {"INSTALL", "SILENT"}).ExitCode, 0);
  ASSERT_TRUE(scm::StartService("QuorvaneServer"));
  const auto running = [] {
    const auto status = scm::QueryStatus("QuorvaneServer");
    return status && status->Current == scm::State::Running;
  };
  ASSERT_TRUE(WaitUntil(running, 60)) << ReadFile(home_ / "events.log") << ReadFile(home_ / "logs" / "main.log");
  const pid_t pid = scm::QueryStatus("QuorvaneServer")->Pid;
  EXPECT_EQ(IdentityOf(pid).Uid, Ids(nobodyUid_));
  EXPECT_FALSE(SessionOf(HttpsPost(port, "/Login", LoginBody())).empty());
  ASSERT_TRUE(scm::StopService("QuorvaneServer"));
  EXPECT_TRUE(WaitUntil([] { return scm::QueryStatus("QuorvaneServer")->Current == scm::State::Stopped; }, 60));
  EXPECT_TRUE(WaitUntil([&] { return ::kill(pid, 0) != 0; }, 60));
  EXPECT_EQ(RunProgram(ServiceProgramFile(), {"UNINSTALL", "SILENT"}).ExitCode, 0);
}

// The package's layout: the folder is root's (with the service's group), what setup made is the
// service user's; the owner of quorvane.conf is then the account. A folder and quorvane.conf of
// root's leave the service root, with a warning in main.log.
TEST_F(StartedAsRoot, ARootFolderTakesTheOwnerOfItsSettingsOrStaysRootWithAWarning) {
  struct Case {
    const char* Name;
    bool GiveFiles;
    bool RunsAsNobody;
    const char* Logged;
  } cases[] = {{"everything root's", false, false, "Warning: running as root, as the program folder"},
               {"the package's layout", true, true, "Started as root: running as nobody"}};
  // root's, open to the service's group, which may add entries but not replace root's
  ::chown(home_.Path().c_str(), 0, nobodyGid_);
  ::chmod(home_.Path().c_str(), 01770);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const int port = FreePort();
    WriteGcXml(port);
    if (c.GiveFiles) GiveToNobody(false);
    TServiceChild service(home_ / "output");
    ASSERT_TRUE(WaitUntil([&] { return PortAccepts(port) || service.Ended(); }, 60)) << ReadFile(home_ / "output");
    ASSERT_FALSE(service.Ended()) << ReadFile(home_ / "output");
    EXPECT_EQ(IdentityOf(service.Pid()).Uid, Ids(c.RunsAsNobody ? nobodyUid_ : 0));
    EXPECT_NE(ReadFile(home_ / "logs" / "main.log").find(c.Logged), std::string::npos)
        << ReadFile(home_ / "logs" / "main.log");
    EXPECT_FALSE(SessionOf(HttpsPost(port, "/Login", LoginBody())).empty());
    service.Signal(SIGTERM);
    ASSERT_TRUE(service.WaitForEnd(60));
  }
}

}  // namespace
}  // namespace qv::test
