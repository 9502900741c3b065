/*
 * Tests that ApplyConfiguration turns an XML settings document into an ordered series of calls on
 * an IConfigTarget and a set of event-log lines. RecordingTarget writes each call as one text
 * line. Before each test, the fixture points QUORVANE_EVENTLOG at a file in a temporary folder.
 * Apply writes the document to gc.xml in that folder and applies it, using the same folder as the
 * program folder. Events then reads the log back and strips the fixed prefix from each line. The
 * tests cover element order, defaults, relative paths, creating the log folder, and errors that
 * arrive as std::runtime_error.
 */
#include "service/Configuration.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/TempFolder.h"

namespace qv {
namespace {

using test::ReadFile;
using test::TTempFolder;
using test::WriteFile;
using Lines = std::vector<std::string>;

// Records every setting and binding call, in order, as text.
class RecordingTarget : public IConfigTarget {
 public:
  void SetLogDir(const std::string& dir) override { Calls.push_back("LogDir " + dir); }
  void SetMaxConnections(std::int32_t value) override { Calls.push_back("MaxConnections " + std::to_string(value)); }
  void SetCertFile(const std::string& file) override { Calls.push_back("CertFile " + file); }
  void SetKeyFile(const std::string& file) override { Calls.push_back("KeyFile " + file); }
  void SetManagementPassword(const std::string& password) override { Calls.push_back("Password " + password); }
  void AddApplicationBinding(const std::string& address, int port) override {
    Calls.push_back("App " + address + ":" + std::to_string(port));
  }
  void AddManagementBinding(const std::string& address, int port) override {
    Calls.push_back("Mgmt " + address + ":" + std::to_string(port));
  }
  // The tests compare this whole vector, so the number and the order of calls both matter, not
  // just which calls were made.
  Lines Calls;
};

class GcXmlReading : public ::testing::Test {
 protected:
  // The final argument 1 overwrites any inherited value, so each test logs into its own temporary
  // folder; TearDown removes the variable so that no later test writes there.
  void SetUp() override { ::setenv("QUORVANE_EVENTLOG", (folder_ / "events.log").c_str(), 1); }
  void TearDown() override { ::unsetenv("QUORVANE_EVENTLOG"); }

  // Applies the document; returns the recorded calls. Event-log messages go to Events().
  Lines Apply(const std::string& xml) {
    // A new target is made on every call and gc.xml is rewritten each time, so SectionCases can
    // run many documents in one fixture without calls building up.
    WriteFile(folder_ / "gc.xml", xml);
    RecordingTarget target;
    // The third argument is the program folder; relative logdir, cert and key values are resolved
    // against it, and the default log folder is its "logs" subfolder.
    ApplyConfiguration(folder_ / "gc.xml", target, folder_.Path());
    return target.Calls;
  }
  Lines Events() const {
    Lines messages;
    // SectionCases deletes this file before each case and still expects no lines for documents
    // without bindings, so a missing log must read as empty here.
    std::istringstream in(ReadFile(folder_ / "events.log"));
    for (std::string line; std::getline(in, line);) {
      const std::string prefix = "QuorvaneServer\tinformation\t0\t2\t";
      // rfind with position 0 only matches the prefix at the very start of the line.
      EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
      messages.push_back(line.substr(prefix.size()));
    }
    return messages;
  }
  TTempFolder folder_{"qvconfig"};
};

std::string App(const std::string& ip, int port) {
  return "Configuring Quorvane Service on IP: " + ip + ":" + std::to_string(port);
}
std::string Mgmt(const std::string& ip, int port) {
  return "Configuring Quorvane Management Service on IP: " + ip + ":" + std::to_string(port);
}

TEST_F(GcXmlReading, FullFileAsTheDesktopWritesIt) {
  const std::string logDir = (folder_ / "mylogs").string();
  const Lines calls = Apply(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<global>\r\n"
      "  <ACC><port>8443</port><maxcon>25</maxcon><logdir>" + logDir + "</logdir>"
      "<cert>/etc/q/site.cer</cert><key>/etc/q/site.key</key>"
      "<IP>127.0.0.1</IP><IP>10.0.0.5</IP></ACC>\r\n"
      "  <Management><port>1999</port><password>s3cret</password><IP>127.0.0.1</IP></Management>\r\n"
      "</global>\r\n");
  // The order is fixed, not document order: max connections, log folder, certificate and key come
  // before the ACC bindings, even though port appears first in the XML. Each IP element yields its
  // own binding with the section's port.
  EXPECT_EQ(calls, (Lines{"MaxConnections 25", "LogDir " + logDir, "CertFile /etc/q/site.cer",
                          "KeyFile /etc/q/site.key", "App 127.0.0.1:8443", "App 10.0.0.5:8443",
                          "Password s3cret", "Mgmt 127.0.0.1:1999"}));
  // Only bindings reach the event log; settings such as the password never do.
  EXPECT_EQ(Events(), (Lines{App("127.0.0.1", 8443), App("10.0.0.5", 8443), Mgmt("127.0.0.1", 1999)}));
  // The parent of mylogs is the temporary folder, which exists, so the missing folder itself is
  // created.
  EXPECT_TRUE(std::filesystem::is_directory(logDir)) << "the log folder is created when missing";
}

TEST_F(GcXmlReading, SectionCases) {
  struct Case {
    const char* What;
    std::string Xml;
    Lines Calls;  // "LOGS" stands for the default log folder call
    Lines Events;
  };
  // The expectations show that a missing or empty port falls back to 88 for ACC and 1011 for
  // Management. Every ACC section sets the log folder, while a Management section without IP adds
  // nothing but keeps its port for later sections. Element names are case-sensitive, and only the
  // first port element in a section counts.
  const Case cases[] = {
      {"port after the IP elements still applies",
       "<global><ACC><IP>127.0.0.1</IP><IP>127.0.0.2</IP><port>8443</port></ACC></global>",
       Lines{"LOGS", "App 127.0.0.1:8443", "App 127.0.0.2:8443"},
       {App("127.0.0.1", 8443), App("127.0.0.2", 8443)}},
      {"empty password and logdir count as missing",
       "<global><ACC><logdir></logdir><cert/><IP>127.0.0.1</IP></ACC>"
       "<Management><password></password><IP>127.0.0.1</IP></Management></global>",
       Lines{"LOGS", "App 127.0.0.1:88", "Mgmt 127.0.0.1:1011"},
       {App("127.0.0.1", 88), Mgmt("127.0.0.1", 1011)}},
      {"Management before ACC",
       "<global><Management><port>2000</port><IP>0.0.0.0</IP></Management>"
       "<ACC><port>9000</port><IP>0.0.0.0</IP></ACC></global>",
       Lines{"Mgmt 0.0.0.0:2000", "LOGS", "App 0.0.0.0:9000"},
       {Mgmt("0.0.0.0", 2000), App("0.0.0.0", 9000)}},
      {"a second ACC without port reuses the first one's",
       "<global><ACC><port>8443</port><IP>127.0.0.1</IP></ACC><ACC><IP>127.0.0.2</IP></ACC>"
       "<Management><port>2000</port></Management><Management><IP>127.0.0.3</IP></Management></global>",
       Lines{"LOGS", "App 127.0.0.1:8443", "LOGS", "App 127.0.0.2:8443",
                                          "Mgmt 127.0.0.3:2000"},
       {App("127.0.0.1", 8443), App("127.0.0.2", 8443), Mgmt("127.0.0.3", 2000)}},
      {"lower-case names are other elements",
       "<global><ACC><ip>127.0.0.1</ip><PORT>1</PORT><IP>127.0.0.2</IP></ACC><management><IP>x</IP></management>"
       "<Management><ip>127.0.0.1</ip></Management></global>",
       Lines{"LOGS", "App 127.0.0.2:88"},
       {App("127.0.0.2", 88)}},
      {"only the document element adds nothing", "<global/>", Lines{}, {}},
      {"the first port element counts, even when empty",
       "<global><ACC><port></port><port>9000</port><IP>127.0.0.1</IP></ACC>"
       "<Management><port>3000</port><port>4000</port><IP>127.0.0.1</IP></Management></global>",
       Lines{"LOGS", "App 127.0.0.1:88", "Mgmt 127.0.0.1:3000"},
       {App("127.0.0.1", 88), Mgmt("127.0.0.1", 3000)}},
      {"any document element name, comments and CR LF",
       "<?xml version=\"1.0\"?>\r\n<!-- written by hand -->\r\n<config>\r\n<ACC>\r\n<port>8080</port>\r\n"
       "<IP>127.0.0.1</IP>\r\n</ACC>\r\n<Other><IP>1.2.3.4</IP></Other>\r\n</config>\r\n",
       Lines{"LOGS", "App 127.0.0.1:8080"},
       {App("127.0.0.1", 8080)}},
      {"byte order mark, references and white space alone",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<global><ACC><port> </port><logdir>\r\n</logdir>"
       "<IP>127.0.0.&#49;</IP></ACC><Management><password>a&amp;b</password><IP><![CDATA[127.0.0.1]]></IP>"
       "</Management></global>",
       Lines{"LOGS", "App 127.0.0.1:88", "Password a&b", "Mgmt 127.0.0.1:1011"},
       {App("127.0.0.1", 88), Mgmt("127.0.0.1", 1011)}},
      {"negative maxcon is an integer too",
       "<global><ACC><maxcon>-3</maxcon></ACC></global>",
       Lines{"MaxConnections -3", "LOGS"}, {}},
  };
  for (const Case& c : cases) {
    // Removing the log keeps each case's events separate from those of the cases before it.
    std::filesystem::remove(folder_ / "events.log");
    Lines expected = c.Calls;
    for (auto& call : expected) {
      // LOGS becomes the program folder's "logs" subfolder, whose path is only known at run time.
      if (call == "LOGS") call = "LogDir " + (folder_ / "logs").string();
    }
    EXPECT_EQ(Apply(c.Xml), expected) << c.What;
    EXPECT_EQ(Events(), c.Events) << c.What;
  }
}

TEST_F(GcXmlReading, RelativePathsAreTakenFromTheProgramFolder) {
  const std::string home = folder_.Path().string();
  // Relative values are joined to the program folder with "/", so "own logs" becomes home + "/own
  // logs" with its space kept.
  EXPECT_EQ(Apply("<global><ACC><logdir>own logs</logdir><cert>tls/site.cer</cert><key>site.key</key></ACC></global>"),
            (Lines{"LogDir " + home + "/own logs", "CertFile " + home + "/tls/site.cer", "KeyFile " + home + "/site.key"}));
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / "own logs"));
}

TEST_F(GcXmlReading, ALogFolderWhoseParentIsMissingIsNotCreatedAndNoError) {
  const std::string deep = (folder_ / "missing" / "logs").string();
  // The setting is still passed on unchanged, and no exception escapes, even though the folder
  // cannot be made.
  EXPECT_EQ(Apply("<global><ACC><logdir>" + deep + "</logdir></ACC></global>"), Lines{"LogDir " + deep});
  // Only one level is created, so the missing parent is never made either.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "missing"));
}

// count elements, each inside the one before.
std::string Nested(int count) {
  // For example, Nested(2) gives "<n><n></n></n>".
  std::string text;
  for (int i = 0; i < count; ++i) text += "<n>";
  for (int i = 0; i < count; ++i) text += "</n>";
  return text;
}

TEST_F(GcXmlReading, ErrorsThatEndTheStart) {
  struct Case {
    const char* What;
    std::string Xml;
    std::string Message;  // part of the error text
  };
  // Integer parsing comes before the range check: "70000" parses but fails as a port, and "0"
  // fails too, so ports start at 1. Each message field only needs to appear somewhere in the error
  // text.
  const Case cases[] = {
      {"port with letters", "<global><ACC><port>8a8</port><IP>127.0.0.1</IP></ACC></global>",
       "'8a8' is not a valid integer value"},
      {"management port with letters", "<global><Management><port>ten</port></Management></global>",
       "'ten' is not a valid integer value"},
      {"maxcon with letters", "<global><ACC><maxcon>12x</maxcon></ACC></global>", "'12x' is not a valid integer value"},
      {"maxcon beyond 32 bits", "<global><ACC><maxcon>4294967296</maxcon></ACC></global>",
       "'4294967296' is not a valid integer value"},
      {"hexadecimal", "<global><ACC><port>0x50</port></ACC></global>", "'0x50' is not a valid integer value"},
      {"port out of range", "<global><ACC><port>70000</port></ACC></global>", "'70000' is not a valid port number"},
      {"port zero", "<global><Management><port>0</port></Management></global>", "'0' is not a valid port number"},
      {"mismatched tags", "<global><ACC></global>", "mismatch"},
      {"not XML at all", "port=88", "Text outside the document element"},
      {"text after the document element", "<global><ACC><IP>127.0.0.1</IP></ACC></global>junk",
       "Text outside the document element"},
      {"bare ampersand", "<global><Management><password>a&b</password></Management></global>", "entity reference"},
      {"undeclared entity", "<global><Management><password>&nbsp;</password></Management></global>",
       "entity reference"},
      {"duplicate attribute", "<global><ACC x=\"1\" x=\"2\"><port>88</port></ACC></global>", "Duplicate attribute"},
      {"control character", "<global><ACC><port>8\x01" "8</port></ACC></global>", "Invalid character"},
      {"value split by a comment", "<global><Management><password>pa<!--x-->ss</password></Management></global>",
       "cannot be read as a value"},
      {"value holding an element", "<global><ACC><port><n>88</n></port></ACC></global>", "cannot be read as a value"},
      {"empty file", "", "No document element"},
      {"two document elements", "<global/><global/>", "More than one document element"},
      {"nested 100,000 deep", "<global><ACC>" + Nested(100000) + "</ACC></global>", "nested deeper than 256"},
  };
  // Every case must throw std::runtime_error; returning normally is reported as a failure through
  // ADD_FAILURE.
  for (const Case& c : cases) {
    try {
      Apply(c.Xml);
      ADD_FAILURE() << c.What << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << c.What << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace qv
