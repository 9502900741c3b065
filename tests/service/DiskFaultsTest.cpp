// Faults of the file system under the real service program: a full disk (the program folder on a
// small tmpfs the test mounts, filled to the last byte) and folders that cannot be written (made
// read-only while the service runs). Nothing acknowledged may be lost, no voucher half written,
// reads keep answering, the client is told the cause without a path of the server, what main.log
// loses reaches the event log, and once the fault is gone everything works again without a
// restart, with a clean books check. Mounting needs root; elsewhere the tests skip themselves.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/ProgramRun.h"
#include "processor/FailureText.h"
#include "processor/xml/ReplyDocument.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TlsClient.h"

using namespace qv;
using namespace qv::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "Disk-Admin-Pass1";
constexpr int kLines = 20;

// A tmpfs mounted on a folder for the test's lifetime (lazily unmounted at the end).
class TMount {
 public:
  TMount(fs::path dir, const std::string& options) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    const auto r = os::RunProgram({"/bin/mount", "-t", "tmpfs", "-o", options, "tmpfs", dir_.string()});
    mounted_ = r.Succeeded();
    output_ = r.Output;
  }
  ~TMount() {
    if (mounted_) os::RunProgram({"/bin/umount", "-l", dir_.string()});
  }
  TMount(const TMount&) = delete;
  TMount& operator=(const TMount&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Output() const { return output_; }
  bool Remount(const std::string& options) {
    return os::RunProgram({"/bin/mount", "-o", "remount," + options, dir_.string()}).Succeeded();
  }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string output_;
};

// Why a test of this file cannot run here, or empty.
std::string CannotMount() {
  if (::geteuid() != 0) return "mounting a small file system needs root";
  if (ServerModeTests()) return "the database server, not the service, writes the database file in server mode";
  return {};
}

// Writes filler until the file system is full to the last byte.
void FillUp(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string chunk(1 << 20, 'x');
  for (std::size_t size = chunk.size(); size > 0; size /= 2) {
    while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  ::close(fd);
}

std::string Login(const TServiceProcess& service) {
  const THttpResult r =
      service.Post("/Login", std::string("<r><user>") + kUser + "</user><password>" + kPassword + "</password></r>");
  pugi::xml_document doc;
  if (!doc.load_string(r.Body.c_str())) return {};
  return doc.document_element().child_value("sessionid");
}

std::string Voucher(const std::string& session, const std::string& name) {
  std::string xml = "<r><sessionid>" + session + "</sessionid><date>2032-05-06</date><description>" + name +
                    "</description><details>";
  for (int i = 0; i < kLines; ++i) {
    xml += "<detail><acccode>1-1</acccode><description>" + name + "l" + std::to_string(i) +
           " xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx</description><amount>1.25</amount></detail>";
  }
  return xml + "</details></r>";
}

std::string InSession(const std::string& session, const std::string& content = {}) {
  return "<r><sessionid>" + session + "</sessionid>" + content + "</r>";
}

// A line in main.log: a management command with a wrong password writes one.
void WriteALogLine(const TServiceProcess& service) { ManagementCommand(service.ManagementPort(), "USERSSTATUS wrong"); }

std::vector<std::string> BackupFiles(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  return names;
}

// Backups are named by the second: a second backup waits for the next one.
void NextSecond() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

}  // namespace

TEST(DiskFaults, AFullDiskCostsNothingAcknowledgedAndHealsWhenSpaceIsFreed) {
  if (const std::string why = CannotMount(); !why.empty()) GTEST_SKIP() << why;
  TTempFolder base("qvfull");
  const fs::path home = base / "home";
  TMount disk(home, "size=48m,mode=0755");
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.Output();
  PrepareProgramFolder(home, kUser, kPassword, true);
  TServiceProcess service(home);
  ASSERT_NO_THROW(service.Start());
  const std::string session = Login(service);
  ASSERT_FALSE(session.empty());
  const fs::path backups = home / "database" / "backups";

  std::map<std::string, bool> sent;  // voucher name -> acknowledged
  auto create = [&](const std::string& name) {
    const THttpResult r = service.Post("/CreateDebitVoucher", Voucher(session, name));
    sent[name] = r.Body == xml::kSuccessFixed;
    return r;
  };
  ASSERT_EQ(create("full0").Body, xml::kSuccessFixed);
  ASSERT_EQ(service.Post("/RequestBackup", InSession(session)).Body, xml::SuccessReply("RequestBackupReply"));
  const std::vector<std::string> older = BackupFiles(backups);
  ASSERT_EQ(older.size(), 1u);
  const std::string olderBytes = ReadFile(backups / older[0]);

  FillUp(home / "filler");
  // The database file may hold free pages still: creations go on until one finds no room.
  THttpResult refused;
  for (int i = 1; i < 2000 && refused.Status == 0; ++i) {
    const THttpResult r = create("full" + std::to_string(i));
    if (r.Body != xml::kSuccessFixed) refused = r;
  }
  EXPECT_EQ(refused.Body, xml::MessageFailure("CreateDebitvoucherReply", kNoDiskSpace));
  EXPECT_EQ(refused.Body.find(home.string()), std::string::npos) << refused.Body;

  // Full: reads answer; a backup fails and leaves nothing; a restore refuses and changes nothing.
  const THttpResult chart = service.Post("/GetChartOfAccounts", InSession(session));
  EXPECT_EQ(chart.Status, 200);
  EXPECT_NE(chart.Body.find("1-1"), std::string::npos) << chart.Body;
  const THttpResult search = service.Post(
      "/SearchVouchers", InSession(session, "<vtype>dv</vtype><datefrom>2032-05-06</datefrom><dateto>2032-05-06</dateto>"));
  EXPECT_NE(search.Body.find("full0"), std::string::npos) << search.Body;
  NextSecond();
  const THttpResult backup = service.Post("/RequestBackup", InSession(session));
  EXPECT_NE(backup.Body.find("<isSuccess>0</isSuccess>"), std::string::npos) << backup.Body;
  EXPECT_EQ(backup.Body.find(home.string()), std::string::npos) << backup.Body;
  EXPECT_EQ(BackupFiles(backups), older);
  EXPECT_EQ(ReadFile(backups / older[0]), olderBytes);
  const THttpResult restore = service.Post("/RequestRestore", InSession(session, "<restore>" + older[0] + "</restore>"));
  EXPECT_NE(restore.Body.find("<isSuccess>0</isSuccess>"), std::string::npos) << restore.Body;
  EXPECT_EQ(restore.Body.find(home.string()), std::string::npos) << restore.Body;
  EXPECT_EQ(BackupFiles(backups), older);
  // main.log takes lines until the last page it has is full; then the event log says so.
  for (int i = 0; i < 300 && service.Events().find("main.log: No space") == std::string::npos; ++i) WriteALogLine(service);
  EXPECT_NE(service.Events().find("main.log: No space left on device"), std::string::npos) << service.Events();

  // Space again: everything works without a restart.
  fs::remove(home / "filler");
  EXPECT_EQ(create("after").Body, xml::kSuccessFixed);
  WriteALogLine(service);
  EXPECT_NE(service.Log().find("held back while main.log could not be written (No space left on device)"),
            std::string::npos) << service.Log();
  EXPECT_NE(service.Events().find("is written again"), std::string::npos) << service.Events();
  NextSecond();
  EXPECT_EQ(service.Post("/RequestBackup", InSession(session)).Body, xml::SuccessReply("RequestBackupReply"));
  EXPECT_EQ(BackupFiles(backups).size(), 2u);
  const THttpResult books = service.Post("/CheckBooks", InSession(session));
  EXPECT_NE(books.Body.find("<ok>1</ok>"), std::string::npos) << books.Body;
  const std::string log = service.Log();
  EXPECT_NE(log.find("Not enough disk space: "), std::string::npos) << log;  // the engine's own message, held back
  EXPECT_EQ(service.Stop(), 0) << service.Output();

  // Every acknowledged voucher whole, none half written.
  std::map<std::string, int> stored;
  for (const auto& row : QueryRows(service.DatabaseFile(),
                                   "select m.description, count(d.voucherno) from dvmaster m left join dvdetail d "
                                   "on d.voucherno = m.voucherno where m.description starting with 'full' or "
                                   "m.description = 'after' group by m.description")) {
    stored[row[0]] = std::stoi(row[1]);
  }
  for (const auto& [name, acknowledged] : sent) {
    if (acknowledged) {
      EXPECT_TRUE(stored.count(name)) << "acknowledged voucher " << name << " is missing";
    }
  }
  for (const auto& [name, lines] : stored) EXPECT_EQ(lines, kLines) << name << " is half written";
}

TEST(DiskFaults, FoldersThatCannotBeWrittenAreReportedAndServingGoesOn) {
  if (const std::string why = CannotMount(); !why.empty()) GTEST_SKIP() << why;
  TTempFolder home("qvreadonly");
  PrepareProgramFolder(home.Path(), kUser, kPassword, true);
  const fs::path backups = home / "database" / "backups";
  TMount backupDisk(backups, "size=64m");
  TMount logDisk(home / "logs", "size=8m");
  if (!backupDisk.Mounted() || !logDisk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << backupDisk.Output();
  TServiceProcess service(home.Path());
  ASSERT_NO_THROW(service.Start());
  const std::string session = Login(service);
  ASSERT_FALSE(session.empty());

  // A backups folder that is read-only: the backup fails with the cause, nothing else does.
  ASSERT_TRUE(backupDisk.Remount("ro"));
  const THttpResult backup = service.Post("/RequestBackup", InSession(session));
  EXPECT_EQ(backup.Body, xml::MessageFailure("RequestBackupReply", "Read-only file system"));
  EXPECT_EQ(service.Post("/CreateDebitVoucher", Voucher(session, "ro1")).Body, xml::kSuccessFixed);
  ASSERT_TRUE(backupDisk.Remount("rw"));
  EXPECT_EQ(service.Post("/RequestBackup", InSession(session)).Body, xml::SuccessReply("RequestBackupReply"));

  // A log folder made read-only while the service runs: the event log says so, serving goes on,
  // and main.log takes lines again once it can.
  ASSERT_TRUE(logDisk.Remount("ro"));
  WriteALogLine(service);
  EXPECT_NE(service.Events().find("main.log: Read-only file system"), std::string::npos) << service.Events();
  EXPECT_EQ(service.Post("/CreateDebitVoucher", Voucher(session, "ro2")).Body, xml::kSuccessFixed);
  ASSERT_TRUE(logDisk.Remount("rw"));
  WriteALogLine(service);
  EXPECT_NE(service.Log().find("held back while main.log could not be written (Read-only file system)"),
            std::string::npos) << service.Log();

  const THttpResult books = service.Post("/CheckBooks", InSession(session));
  EXPECT_NE(books.Body.find("<ok>1</ok>"), std::string::npos) << books.Body;
  EXPECT_EQ(service.Stop(), 0) << service.Output();
}
