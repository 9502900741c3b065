// The Debian package made by packaging/build-deb: what it holds, the dependencies computed from
// what the programs link, its maintainer scripts and unit, lintian's verdict; and, on a
// throwaway machine where QUORVANE_INSTALL_TEST=1 allows it (run as root), a real installation:
// the service started exactly as its unit starts it answers a login over HTTPS on port 88,
// removing stops it and keeps the data, purging takes the data and the user away.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ProgramRun.h"
#include "platform/ServiceControl.h"
#include "platform/SystemdUnit.h"
#include "processor/xml/RequestDocument.h"
#include "service/ServiceRegistration.h"
#include "tests/service/HostProcess.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TlsClient.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = QV_SOURCE_DIR;
const fs::path kUnitFile = "/lib/systemd/system/quorvaneserver.service";
const fs::path kHome = "/var/lib/quorvane";
const std::string kProgram = "/usr/lib/quorvane/QuorvaneService";

os::TProgramResult Command(const std::vector<std::string>& argv) { return os::RunProgram(argv); }

// Runs a command that must succeed; its output.
std::string Output(const std::vector<std::string>& argv) {
  const os::TProgramResult r = Command(argv);
  EXPECT_TRUE(r.Succeeded()) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ":\n" << r.Output;
  return r.Output;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The package build-deb made in the build folder (the ctest fixture runs it first).
fs::path PackageFile() {
  const std::string version = Trimmed(Output({"/usr/bin/dpkg-parsechangelog", "-l",
                                              (kSource / "packaging" / "changelog").string(), "-S", "Version"}));
  const std::string arch = Trimmed(Output({"/usr/bin/dpkg", "--print-architecture"}));
  return fs::path(QV_BINARY_DIR) / ("quorvane_" + version + "_" + arch + ".deb");
}

// "path -> mode and owner" of every entry of the package, as dpkg-deb -c lists them.
std::map<std::string, std::string> Contents(const fs::path& deb) {
  std::map<std::string, std::string> entries;
  for (const std::string& line : Lines(Output({"/usr/bin/dpkg-deb", "-c", deb.string()}))) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, path;
    fields >> mode >> owner >> size >> date >> time >> path;
    entries[path] = mode + " " + owner;
  }
  return entries;
}

TEST(Package, HoldsTheProgramsTheUnitTheDesktopEntryAndTheDocuments) {
  const fs::path deb = PackageFile();
  ASSERT_TRUE(fs::exists(deb)) << deb;
  const auto contents = Contents(deb);
  const std::map<std::string, std::string> expected = {
      {"./usr/lib/quorvane/QuorvaneService", "-rwxr-xr-x root/root"},
      {"./usr/lib/quorvane/QuorvaneSetup", "-rwxr-xr-x root/root"},
      {"./usr/lib/quorvane/QuorvaneDesktop", "-rwxr-xr-x root/root"},
      {"./usr/bin/quorvane-desktop", "-rwxr-xr-x root/root"},
      {"./lib/systemd/system/quorvaneserver.service", "-rw-r--r-- root/root"},
      {"./usr/share/applications/quorvane-desktop.desktop", "-rw-r--r-- root/root"},
      {"./usr/share/icons/hicolor/96x96/apps/quorvane.png", "-rw-r--r-- root/root"},
      {"./usr/share/man/man1/quorvane-desktop.1.gz", "-rw-r--r-- root/root"},
      {"./usr/share/doc/quorvane/copyright", "-rw-r--r-- root/root"},
      {"./usr/share/doc/quorvane/changelog.gz", "-rw-r--r-- root/root"},
  };
  for (const auto& [path, mode] : expected) {
    ASSERT_TRUE(contents.count(path)) << path;
    EXPECT_EQ(contents.at(path), mode) << path;
  }
  for (const auto& [path, mode] : contents) {
    EXPECT_EQ(mode.substr(mode.find(' ') + 1), "root/root") << path;
    // The data belong to the installation: no file of the package lives where they do.
    EXPECT_FALSE(path.starts_with("./var/") || path.starts_with("./etc/")) << path;
    // The browser client's files, read-only for everyone but root.
    const bool webClient = path.starts_with("./usr/share/quorvane/web/");
    if (webClient && mode[0] == '-') EXPECT_EQ(mode, "-rw-r--r-- root/root") << path;
    if (mode[0] == '-' && !webClient) {
      EXPECT_TRUE(expected.count(path)) << "unexpected file " << path;
    }
  }
  EXPECT_TRUE(contents.count("./usr/share/quorvane/web/index.html"));
}

// The package that holds each library file (dpkg -S on the paths as found and as resolved, all
// at once: it reads the package database once).
std::map<fs::path, std::string> OwningPackages(const std::set<fs::path>& libraries) {
  std::vector<std::string> argv{"/usr/bin/dpkg", "-S"};
  for (const fs::path& library : libraries) argv.insert(argv.end(), {library.string(), fs::canonical(library).string()});
  std::map<fs::path, std::string> byPath;
  for (const std::string& line : Lines(Command(argv).Output)) {
    const auto colon = line.find(": ");
    if (colon != std::string::npos) byPath[line.substr(colon + 2)] = line.substr(0, line.find_first_of(":,"));
  }
  std::map<fs::path, std::string> owners;
  for (const fs::path& library : libraries) {
    for (const fs::path& path : {library, fs::canonical(library)}) {
      if (byPath.count(path) && !owners.count(library)) owners[library] = byPath[path];
    }
  }
  return owners;
}

// Each shared library a program links (NEEDED), found where the dynamic linker finds it.
std::set<fs::path> LinkedLibraries(const fs::path& program) {
  std::map<std::string, fs::path> cache;
  for (const std::string& line : Lines(Output({"/sbin/ldconfig", "-p"}))) {
    std::smatch m;
    static const std::regex entry(R"(^\s*(\S+) \(libc6,x86-64[^)]*\) => (\S+)$)");
    if (std::regex_match(line, m, entry) && !cache.count(m[1])) cache[m[1]] = m[2].str();
  }
  std::set<fs::path> libraries;
  for (const std::string& line : Lines(Output({"/usr/bin/objdump", "-p", program.string()}))) {
    std::smatch m;
    static const std::regex needed(R"(^\s*NEEDED\s+(\S+)$)");
    if (std::regex_match(line, m, needed)) {
      EXPECT_TRUE(cache.count(m[1])) << m[1];
      if (cache.count(m[1])) libraries.insert(cache[m[1]]);
    }
  }
  return libraries;
}

TEST(Package, DependsOnThePackagesOfEveryLibraryItsProgramsLink) {
  const fs::path deb = PackageFile();
  const std::string control = Output({"/usr/bin/dpkg-deb", "-f", deb.string(), "Package", "Architecture", "Depends"});
  EXPECT_NE(control.find("Package: quorvane\n"), std::string::npos) << control;
  EXPECT_NE(control.find("Architecture: amd64\n"), std::string::npos) << control;
  const std::string depends = control.substr(control.find("Depends: ") + 9);

  TTempFolder unpacked("qvdeb");
  Output({"/usr/bin/dpkg-deb", "-x", deb.string(), unpacked.Path().string()});
  std::set<fs::path> libraries;
  for (const char* program : {"QuorvaneService", "QuorvaneSetup", "QuorvaneDesktop"}) {
    const std::set<fs::path> linked = LinkedLibraries(unpacked / "usr/lib/quorvane" / program);
    EXPECT_GE(linked.size(), 4u) << program;
    libraries.insert(linked.begin(), linked.end());
  }
  const std::map<fs::path, std::string> owners = OwningPackages(libraries);
  for (const fs::path& library : libraries) {
    ASSERT_TRUE(owners.count(library)) << library << " belongs to no package";
    const std::string& package = owners.at(library);
    // Computed from the library's own package: named with the version it needs.
    const std::string name = std::regex_replace(package, std::regex(R"([.+])"), R"(\$&)");
    EXPECT_TRUE(std::regex_search(depends, std::regex("(^|, )" + name + R"( \(>= [^)]+\))")))
        << library << " of " << package << "; Depends: " << depends;
  }
  // What the service runs without linking it: the database engine and its backup tool; and the
  // maintainer scripts' user tools.
  for (const char* runtime : {"firebird3.0-server-core", "firebird3.0-utils", "adduser"}) {
    EXPECT_TRUE(std::regex_search(depends, std::regex(std::string("(^|, )") + runtime + "($|,|\\n)"))) << depends;
  }
}

TEST(Package, ShipsTheServicesOwnUnitAndWorkingMaintainerScripts) {
  const fs::path deb = PackageFile();
  TTempFolder unpacked("qvdeb");
  Output({"/usr/bin/dpkg-deb", "-x", deb.string(), unpacked.Path().string()});
  Output({"/usr/bin/dpkg-deb", "-e", deb.string(), (unpacked / "DEBIAN").string()});

  const std::string expectedUnit =
      scm::SystemdUnitText(ServiceRegistration(kProgram), kHome, kHome / "scm");
  EXPECT_EQ(ReadFile(unpacked / kUnitFile.relative_path().string()), expectedUnit);

  for (const char* script : {"postinst", "prerm", "postrm"}) {
    const fs::path file = unpacked / "DEBIAN" / script;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0) << script;
    EXPECT_EQ(info.st_mode & 0777, 0755u) << script;
    const os::TProgramResult syntax = Command({"/bin/sh", "-n", file.string()});
    EXPECT_TRUE(syntax.Succeeded()) << script << ": " << syntax.Output;
  }
  const std::string postinst = ReadFile(unpacked / "DEBIAN" / "postinst");
  EXPECT_NE(postinst.find("QuorvaneSetup\" --home \"$home\""), std::string::npos);
}

TEST(Package, LintianFindsNoErrors) {
  const fs::path deb = PackageFile();
  const os::TProgramResult lintian =
      Command({"/usr/bin/lintian", "--fail-on", "error", "--tag-display-limit", "0", deb.string()});
  std::cout << "[ lintian  ]\n" << lintian.Output;
  EXPECT_TRUE(lintian.Succeeded()) << lintian.Output;
  for (const std::string& line : Lines(lintian.Output)) EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
}

// --- A real installation (root, a machine that may be changed) ---

// The settings of the installed unit's [Service] section, values unquoted; repeated keys joined.
std::map<std::string, std::vector<std::string>> UnitSettings(const fs::path& file) {
  std::map<std::string, std::vector<std::string>> settings;
  for (const std::string& line : Lines(ReadFile(file))) {
    const auto eq = line.find('=');
    if (eq == std::string::npos || line[0] == '#') continue;
    std::vector<std::string> words;
    std::istringstream in(line.substr(eq + 1));
    for (std::string word; in >> std::quoted(word);) words.push_back(word);
    auto& values = settings[line.substr(0, eq)];
    values.insert(values.end(), words.begin(), words.end());
  }
  return settings;
}

std::string Only(const std::map<std::string, std::vector<std::string>>& settings, const std::string& key) {
  const auto it = settings.find(key);
  return it == settings.end() || it->second.size() != 1 ? "" : it->second.front();
}

// The unit's ExecStart, run as the unit runs it (tests/packaging/run-as-unit).
std::vector<std::string> UnitCommand(const fs::path& unitFile) {
  const auto unit = UnitSettings(unitFile);
  std::string capability = Only(unit, "AmbientCapabilities");
  std::transform(capability.begin(), capability.end(), capability.begin(), ::tolower);
  std::vector<std::string> command{"--user", Only(unit, "User"), "--group", Only(unit, "Group"), "--umask",
                                   Only(unit, "UMask"), "--nofile", Only(unit, "LimitNOFILE"), "--cap",
                                   capability.substr(capability.find('_') + 1)};
  for (const std::string& path : unit.at("ReadWritePaths")) command.insert(command.end(), {"--writable", path});
  for (const std::string& assignment : unit.at("Environment")) command.insert(command.end(), {"--env", assignment});
  command.push_back("--");
  for (const std::string& word : unit.at("ExecStart")) command.push_back(word);
  return command;
}

mode_t Mode(const fs::path& path, uid_t& owner, gid_t& group) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  owner = info.st_uid;
  group = info.st_gid;
  return info.st_mode & 07777;
}

class PackageInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* allowed = std::getenv("QUORVANE_INSTALL_TEST");
    if (!allowed || std::string(allowed) != "1" || ::geteuid() != 0) {
      GTEST_SKIP() << "installs a package: only as root with QUORVANE_INSTALL_TEST=1 (a throwaway machine)";
    }
    // Never on a machine that has an installation of its own.
    ASSERT_FALSE(Command({"/usr/bin/dpkg-query", "-W", "quorvane"}).Succeeded()) << "quorvane is installed here";
    ASSERT_EQ(::getpwnam("quorvane"), nullptr) << "the user quorvane exists here";
    ASSERT_TRUE(PortFree(88)) << "port 88 is taken";
    // Without the package the folder can only be a leftover, such as the control folder a run
    // of the control programs as root makes: set aside for the test, put back afterwards (or
    // here, when an interrupted run could not).
    if (fs::exists(kSetAside) && !fs::exists(kHome)) fs::rename(kSetAside, kHome);
    ASSERT_FALSE(fs::exists(kSetAside)) << kSetAside << " exists here";
    if (fs::exists(kHome)) {
      fs::rename(kHome, kSetAside);
      setAside_ = true;
    }
    ::unsetenv("QUORVANE_SCM_DIR");
    ::unsetenv("QUORVANE_HOME");
  }
  void TearDown() override {
    if (IsSkipped()) return;
    Command({"/usr/bin/dpkg", "--purge", "quorvane"});
    if (setAside_ && !fs::exists(kHome)) fs::rename(kSetAside, kHome);
  }

  inline static const fs::path kSetAside = "/var/lib/quorvane.before-install-test";
  bool setAside_ = false;
};

TEST_F(PackageInstall, InstallsRunsAsTheUnitWouldAndPurges) {
  ::setenv("DEBIAN_FRONTEND", "noninteractive", 1);
  Output({"/usr/bin/apt-get", "install", "-y", "--no-install-recommends", PackageFile().string()});

  // The user, the folder prepared by setup as that user, the setup report for root only.
  const passwd* user = ::getpwnam("quorvane");
  ASSERT_NE(user, nullptr);
  EXPECT_LT(user->pw_uid, 1000u);
  EXPECT_EQ(std::string(user->pw_dir), kHome.string());
  const group* group = ::getgrnam("quorvane");
  ASSERT_NE(group, nullptr);
  struct TPathCase {
    fs::path Path;
    mode_t Mode;
    uid_t Owner;
    gid_t Group;
  };
  const TPathCase paths[] = {
      {kHome, 01770, 0, group->gr_gid},
      {kHome / "scm", 01775, 0, group->gr_gid},
      {kHome / "quorvane.conf", 0600, user->pw_uid, user->pw_gid},
      {kHome / "default.key", 0600, user->pw_uid, user->pw_gid},
      {kHome / "default-ec.key", 0600, user->pw_uid, user->pw_gid},
      {kHome / "initial-setup.txt", 0600, 0, 0},
  };
  for (const TPathCase& p : paths) {
    uid_t owner = 0;
    gid_t grp = 0;
    EXPECT_EQ(Mode(p.Path, owner, grp), p.Mode) << p.Path;
    EXPECT_EQ(owner, p.Owner) << p.Path;
    EXPECT_EQ(grp, p.Group) << p.Path;
  }
  uid_t owner = 0;
  gid_t grp = 0;
  Mode(kHome / "database" / "QUORVANE", owner, grp);
  EXPECT_EQ(owner, user->pw_uid);

  // Enabled for boot, registered with the control layer the desktop uses, accepted by systemd.
  EXPECT_EQ(fs::read_symlink("/etc/systemd/system/multi-user.target.wants/quorvaneserver.service"), kUnitFile);
  const auto registration = scm::FindRegistration(kServiceName);
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->Program, kProgram);
  const os::TProgramResult verify = Command({"/usr/bin/systemd-analyze", "verify", kUnitFile.string()});
  EXPECT_TRUE(verify.Succeeded()) << verify.Output;

  // Started as the unit starts it: a login over HTTPS on port 88 and a backup. (Where systemd
  // runs, the package has started the unit already; it makes way.)
  if (fs::exists("/run/systemd/system")) Command({"/usr/bin/systemctl", "stop", "quorvaneserver.service"});
  std::smatch m;
  const std::string report = ReadFile(kHome / "initial-setup.txt");
  ASSERT_TRUE(std::regex_search(report, m, std::regex("Administrator: (\\S+)\\n  Administrator password: (\\S+)")))
      << report;
  const std::string admin = m[1], password = m[2];
  TTempFolder scratch("qvinstall");
  const pid_t pid = Spawn(kSource / "tests" / "packaging" / "run-as-unit", UnitCommand(kUnitFile), scratch / "output");
  ASSERT_GT(pid, 0);
  auto ended = [&] {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
  };
  ASSERT_TRUE(WaitUntil([&] { return PortAccepts(88); }, 120)) << ReadFile(scratch / "output");
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  EXPECT_NE(status.find("Uid:\t" + std::to_string(user->pw_uid) + "\t"), std::string::npos) << status;
  EXPECT_NE(status.find("CapEff:\t0000000000000400"), std::string::npos) << status;
  EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << status;

  const THttpResult login =
      HttpsPost(88, "/Login", "<r><user>" + admin + "</user><password>" + password + "</password></r>");
  ASSERT_EQ(login.Status, 200) << login.Body;
  xml::TRequestDocument reply(login.Body);
  const std::string session = xml::ReadRequired(reply.Root(), "sessionid");
  const THttpResult backup =
      HttpsPost(88, "/RequestBackup", "<r><sessionid>" + session + "</sessionid></r>");
  EXPECT_EQ(backup.Body, "<RequestBackupReply><isSuccess>1</isSuccess></RequestBackupReply>")
      << ReadFile(kHome / "logs" / "main.log");
  EXPECT_EQ(Mode(kHome / "logs" / "main.log", owner, grp), 0600u);
  EXPECT_EQ(owner, user->pw_uid);

  // Removing stops the service and keeps the data and the user.
  Output({"/usr/bin/dpkg", "--remove", "quorvane"});
  EXPECT_TRUE(WaitUntil(ended, 60));
  EXPECT_FALSE(fs::exists(kProgram));
  EXPECT_TRUE(fs::exists(kHome / "database" / "QUORVANE"));
  EXPECT_FALSE(fs::is_empty(kHome / "database" / "backups"));
  EXPECT_NE(::getpwnam("quorvane"), nullptr);

  // Purging takes the folder, the user, the group and the unit's links away.
  Output({"/usr/bin/dpkg", "--purge", "quorvane"});
  EXPECT_FALSE(fs::exists(kHome));
  EXPECT_EQ(::getpwnam("quorvane"), nullptr);
  EXPECT_EQ(::getgrnam("quorvane"), nullptr);
  std::error_code ec;
  EXPECT_FALSE(fs::exists(fs::symlink_status("/etc/systemd/system/multi-user.target.wants/quorvaneserver.service", ec)));
  EXPECT_FALSE(fs::exists(fs::symlink_status("/etc/systemd/system/quorvaneserver.service", ec)));
}

}  // namespace
}  // namespace qv::test
