// The systemd unit of the service: what it runs, as whom, what it may write; systemd's own tools
// accept it and rate its sandbox.
#include "platform/SystemdUnit.h"

#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ProgramRun.h"
#include "tests/support/TempFolder.h"

namespace qv::scm {
namespace {

namespace fs = std::filesystem;
using test::TTempFolder;

// Only the unit text and systemd's tools need this path.
const std::string kProgram = std::string(QV_BINARY_DIR) + "/service/QuorvaneService";

TRegistration ServiceRegistration() {
  TRegistration reg;
  reg.Name = "QuorvaneServer";
  reg.DisplayName = "QuorvaneService";
  reg.Program = kProgram;
  return reg;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool HasLine(const std::string& text, const std::string& line) {
  for (const std::string& l : Lines(text)) {
    if (l == line) return true;
  }
  return false;
}

TEST(SystemdUnit, RunsTheServiceAsItsOwnUserInASandbox) {
  // The control folder here lies inside the home, so ReadWritePaths names the home alone.
  const std::string unit = SystemdUnitText(ServiceRegistration(), "/var/lib/quorvane", "/var/lib/quorvane/scm");
  const std::string required[] = {
      "[Service]",
      "Description=QuorvaneService",
      "User=quorvane",
      "Group=quorvane",
      "Environment=\"QUORVANE_HOME=/var/lib/quorvane\"",
      "ExecStart=\"" + kProgram + "\" RUN",
      "Restart=on-failure",
      "UMask=0077",
      "LimitNOFILE=65536",
      "AmbientCapabilities=CAP_NET_BIND_SERVICE",
      "CapabilityBoundingSet=CAP_NET_BIND_SERVICE",
      "NoNewPrivileges=yes",
      "ProtectSystem=strict",
      "ReadWritePaths=\"/var/lib/quorvane\"",
      "ProtectHome=yes",
      "PrivateTmp=yes",
      "PrivateDevices=yes",
      "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
      "WantedBy=multi-user.target",
  };
  // Each line must appear whole somewhere in the unit, in any order; the full unit is printed on
  // failure.
  for (const std::string& line : required) EXPECT_TRUE(HasLine(unit, line)) << line << "\n" << unit;
  // The unit name is the service name in lower case with ".service" appended.
  EXPECT_EQ(SystemdUnitName("QuorvaneServer"), "quorvaneserver.service");
}

// Paths are quoted for systemd: blanks stay inside one word, '%' is no specifier.
TEST(SystemdUnit, WritesTheProgramAndControlFoldersQuoted) {
  struct TCase {
    const char* Home;
    const char* Control;
    const char* Environment;
    const char* Writable;
  };
  // Cases: a trailing slash kept as given; "./scm" still inside the home and not listed;
  // "/srv/qq/scm" shares the text prefix "/srv/q" but lies outside it, so it is listed as well;
  // blanks kept inside quotes and '%' doubled to "%%".
  const TCase cases[] = {
      {"/srv/q", "/srv/q/scm", "Environment=\"QUORVANE_HOME=/srv/q\"", "ReadWritePaths=\"/srv/q\""},
      {"/srv/q/", "/srv/q/./scm", "Environment=\"QUORVANE_HOME=/srv/q/\"", "ReadWritePaths=\"/srv/q/\""},
      {"/srv/q", "/srv/qq/scm", "Environment=\"QUORVANE_HOME=/srv/q\"",
       "ReadWritePaths=\"/srv/q\" \"/srv/qq/scm\""},
      {"/opt/Office Books 100%", "/var/lib/quorvane/scm", "Environment=\"QUORVANE_HOME=/opt/Office Books 100%%\"",
       "ReadWritePaths=\"/opt/Office Books 100%%\" \"/var/lib/quorvane/scm\""},
  };
  for (const TCase& c : cases) {
    const std::string unit = SystemdUnitText(ServiceRegistration(), c.Home, c.Control);
    EXPECT_TRUE(HasLine(unit, c.Environment)) << unit;
    EXPECT_TRUE(HasLine(unit, c.Writable)) << unit;
  }
}

TEST(SystemdUnit, SystemdAcceptsTheUnitAndRatesItsSandboxOk) {
  TTempFolder folder("qvunit");
  // The file is named by SystemdUnitName so that verify checks the same unit name the program
  // installs.
  const fs::path file = folder / SystemdUnitName("QuorvaneServer");
  test::WriteFile(file, SystemdUnitText(ServiceRegistration(), folder.Path(), folder / "scm"));

  const auto verify = os::RunProgram({"/usr/bin/systemd-analyze", "verify", file.string()});
  EXPECT_TRUE(verify.Succeeded()) << verify.Output;
  // verify may exit with status zero and still print warnings naming the file, so any mention of
  // the file name counts as a complaint.
  EXPECT_EQ(verify.Output.find(file.filename().string()), std::string::npos) << verify.Output;

  // --offline=true rates the unit file itself without loading it into the running service manager.
  const auto security = os::RunProgram(
      {"/usr/bin/systemd-analyze", "security", "--offline=true", "--no-pager", file.string()});
  std::smatch level;
  // Captures the numeric score and its level word, such as "4.8 OK" giving 4.8 and OK.
  const std::regex overall("Overall exposure level for [^:]*: ([0-9.]+) ([A-Z]+)");
  ASSERT_TRUE(std::regex_search(security.Output, level, overall)) << security.Output;
  EXPECT_LT(std::stod(level[1]), 5.0) << security.Output;
  EXPECT_TRUE(level[2] == "OK" || level[2] == "SAFE" || level[2] == "PERFECT") << level[0];
  // The score is printed so it shows in the test log even when the test passes.
  std::cout << "[ figure   ] " << level[0] << "\n";
}

}  // namespace
}  // namespace qv::scm
