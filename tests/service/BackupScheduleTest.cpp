// The service's own backups: taken like "/RequestBackup" takes them (whole databases, the same
// names), copied and verified into a copy folder, pruned to the number to keep without ever
// touching a backup a client asked for or a file that merely took an old name; every outcome in
// main.log and failures in the event log; and the timer of the real service program.
#include "service/BackupSchedule.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "processor/backup/BackupFiles.h"
#include "processor/backup/DatabaseCopy.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/ServiceProcess.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

const std::string kBackupOk = "<RequestBackupReply><isSuccess>1</isSuccess></RequestBackupReply>";

// Backups are named by a clock that moves on one second per reading (the system clock comes back
// at the end), so the backups of one test never share a name.
struct TSteppingClock {
  explicit TSteppingClock(std::time_t start) {
    auto next = std::make_shared<std::atomic<std::time_t>>(start);
    backup::SetBackupClock([next] { return next->fetch_add(1); });
  }
  ~TSteppingClock() { backup::SetBackupClock({}); }
};

std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900, t.tm_mon = month - 1, t.tm_mday = day;
  t.tm_hour = hour, t.tm_min = minute, t.tm_sec = second, t.tm_isdst = -1;
  return std::mktime(&t);
}

std::set<std::string> FileNames(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

int CountLines(const std::vector<std::string>& lines, const std::string& start) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.rfind(start, 0) == 0;
  }));
}

class BackupSchedule : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("QUORVANE_EVENTLOG", (scratch_ / "events.log").c_str(), 1); }
  void TearDown() override { ::unsetenv("QUORVANE_EVENTLOG"); }

  fs::path Backups() const { return folder_.Home() / "database" / "backups"; }
  std::string Events() const { return ReadFile(scratch_ / "events.log"); }

  TProgramFolder folder_;
  TTempFolder scratch_{"qvschedule"};
  TServerFixture server_{folder_.Home()};
};

TEST_F(BackupSchedule, TakesAWholeDatabaseUnderTheUsualNameAndLogsIt) {
  server_.Start();
  backup::SetBackupClock([] { return LocalTime(2011, 3, 5, 9, 7, 3); });
  TBackupSchedule schedule(server_.Server(), TBackupPlan{std::chrono::hours(24), 14, {}});
  const bool ok = schedule.RunOnce();
  backup::SetBackupClock({});

  ASSERT_TRUE(ok) << server_.Log();
  EXPECT_EQ(FileNames(Backups()), std::set<std::string>{"5-3-2011 9.7.3"});
  // A copy of the database file; with the database on a server, that server's backup stream.
  if (ServerModeTests()) {
    EXPECT_EQ(backup::KindOfBackup(Backups() / "5-3-2011 9.7.3"), backup::TBackupKind::Stream);
  } else {
    EXPECT_NO_THROW(backup::CheckDatabase(Backups() / "5-3-2011 9.7.3"));
  }
  EXPECT_TRUE(server_.WaitForLog("Scheduled backup 5-3-2011 9.7.3 taken")) << server_.Log();
  EXPECT_EQ(Events(), "");
  // A client sees it in the listing like any other backup.
  const std::string session = ServiceLogin(server_, kAdminUser, kAdminPassword);
  EXPECT_NE(server_.Post("/GetBackups", InSession(session, "")).Body.find("<name>5-3-2011 9.7.3</name>"),
            std::string::npos);
}

TEST_F(BackupSchedule, KeepsTheNewestOfItsOwnAndNeverAClientsOrAStrangersFile) {
  server_.Start();
  const std::string session = ServiceLogin(server_, kAdminUser, kAdminPassword);
  TSteppingClock clock(LocalTime(2026, 1, 10, 8, 0, 0));
  TBackupSchedule schedule(server_.Server(), TBackupPlan{std::chrono::hours(1), 2, {}});

  ASSERT_TRUE(schedule.RunOnce());                                              // 8.0.0
  ASSERT_EQ(server_.Post("/RequestBackup", InSession(session, "")).Body, kBackupOk);  // 8.0.1, a client's
  ASSERT_TRUE(schedule.RunOnce());                                              // 8.0.2
  // The first scheduled one removed by other means, and a stranger's file put under its name.
  fs::remove(Backups() / "10-1-2026 8.0.0");
  WriteFile(Backups() / "10-1-2026 8.0.0", "someone else's file");
  WriteFile(Backups() / "notes.txt", "put here by hand");
  ASSERT_TRUE(schedule.RunOnce());  // 8.0.3
  ASSERT_TRUE(schedule.RunOnce());  // 8.0.4

  EXPECT_EQ(FileNames(Backups()), (std::set<std::string>{"10-1-2026 8.0.0", "10-1-2026 8.0.1", "10-1-2026 8.0.3",
                                                         "10-1-2026 8.0.4", "notes.txt"}));
  EXPECT_EQ(ReadFile(Backups() / "10-1-2026 8.0.0"), "someone else's file");
  const auto log = server_.LogMessages();
  EXPECT_EQ(CountLines(log, "Scheduled backup 10-1-2026 8.0.2 removed"), 1) << server_.Log();
  EXPECT_EQ(CountLines(log, "Scheduled backup 10-1-2026 8.0.0 removed"), 0) << server_.Log();
  EXPECT_EQ(CountLines(log, "Scheduled backup 10-1-2026 8.0.1"), 0) << server_.Log();
  EXPECT_EQ(Events(), "");
}

// The record knows its files by device, inode and birth time. A record line without a birth
// time (written by an older version) still lets the schedule prune its own backup; a line whose
// inode is that of a stranger's file (a file system may hand a freed inode number on at once) but
// whose birth time is not never lets it remove that file.
TEST_F(BackupSchedule, KnowsItsFilesByBirthAsWellAsByInode) {
  server_.Start();
  TSteppingClock clock(LocalTime(2026, 3, 1, 10, 0, 0));
  TBackupSchedule schedule(server_.Server(), TBackupPlan{std::chrono::hours(1), 1, {}});
  const fs::path record = Backups().parent_path() / TBackupSchedule::kRecordName;
  const auto identity = [](const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  };

  ASSERT_TRUE(schedule.RunOnce()) << server_.Log();  // 10.0.0
  WriteFile(record, "1 " + identity(Backups() / "1-3-2026 10.0.0") + " 1-3-2026 10.0.0\n");
  WriteFile(Backups() / "1-3-2026 9.0.0", "someone else's file");
  const std::string stranger = "0 " + identity(Backups() / "1-3-2026 9.0.0") + ":12345 1-3-2026 9.0.0\n";
  WriteFile(record, stranger + ReadFile(record));
  ASSERT_TRUE(schedule.RunOnce()) << server_.Log();  // 10.0.1

  EXPECT_EQ(FileNames(Backups()), (std::set<std::string>{"1-3-2026 10.0.1", "1-3-2026 9.0.0"}));
  EXPECT_EQ(ReadFile(Backups() / "1-3-2026 9.0.0"), "someone else's file");
}

TEST_F(BackupSchedule, WritesAVerifiedCopyAndPrunesItWithTheBackup) {
  server_.Start();
  TTempFolder share("qvshare");
  TSteppingClock clock(LocalTime(2026, 2, 1, 23, 59, 58));
  TBackupSchedule schedule(server_.Server(), TBackupPlan{std::chrono::hours(1), 1, share.Path()});

  ASSERT_TRUE(schedule.RunOnce()) << server_.Log();
  ASSERT_TRUE(schedule.RunOnce()) << server_.Log();

  EXPECT_EQ(FileNames(share.Path()), std::set<std::string>{"1-2-2026 23.59.59"});
  EXPECT_EQ(ReadFile(share / "1-2-2026 23.59.59"), ReadFile(Backups() / "1-2-2026 23.59.59"));
  EXPECT_EQ(FileNames(Backups()), std::set<std::string>{"1-2-2026 23.59.59"});
  for (const fs::path& file : {share / "1-2-2026 23.59.59", Backups() / "1-2-2026 23.59.59"}) {
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mode & 07777, 0600u) << file;  // the owner's alone, whatever the umask
  }
  EXPECT_TRUE(server_.WaitForLog("Scheduled backup 1-2-2026 23.59.59 copied to " + share.Path().string() +
                                 " and verified"))
      << server_.Log();
}

// Each failure leaves a main.log line and an error entry in the event log; a failed copy keeps
// the backup that was taken.
TEST_F(BackupSchedule, ReportsFailuresInMainLogAndEventLog) {
  struct TCase {
    const char* Name;
    std::function<TBackupPlan(const fs::path& scratch)> Plan;
    std::function<void()> Break;
    const char* Logged;
    bool BackupKept;
  };
  server_.Start();
  TSteppingClock clock(LocalTime(2026, 4, 1, 12, 0, 0));
  const TCase cases[] = {
      {"copy folder missing", [](const fs::path& s) { return TBackupPlan{std::chrono::hours(1), 5, s / "not-mounted"}; },
       [] {}, "could not be copied to", true},
      {"copy folder is a file",
       [](const fs::path& s) {
         WriteFile(s / "plain-file", "x");
         return TBackupPlan{std::chrono::hours(1), 5, s / "plain-file"};
       },
       [] {}, "could not be copied to", true},
      {"database gone", [](const fs::path&) { return TBackupPlan{std::chrono::hours(1), 5, {}}; },
       [this] { fs::rename(folder_.DatabaseFile(), scratch_ / "QUORVANE.aside"); },
       "Scheduled backup failed: ", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A database server keeps the file it has open: moving it away takes nothing from a backup.
    if (ServerModeTests() && std::string_view(c.Name) == "database gone") continue;
    const auto before = FileNames(Backups()).size();
    const std::size_t eventsBefore = Events().size();
    c.Break();
    TBackupSchedule schedule(server_.Server(), c.Plan(scratch_.Path()));
    EXPECT_FALSE(schedule.RunOnce());
    EXPECT_EQ(FileNames(Backups()).size(), before + (c.BackupKept ? 1 : 0));
    const auto log = server_.LogMessages();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find(c.Logged), std::string::npos) << log.back();
    const std::string events = Events().substr(eventsBefore);
    EXPECT_EQ(events.rfind("QuorvaneServer\terror\t0\t0\t", 0), 0u) << events;
    EXPECT_NE(events.find(c.Logged), std::string::npos) << events;
  }
}

TEST(BackupPlan, TurnsTheSettingsIntoAPlan) {
  TInstallSettings s;
  TBackupPlan plan = BackupPlan(s, "/srv/q");
  EXPECT_EQ(plan.Every, std::chrono::hours(24));
  EXPECT_EQ(plan.Keep, 14);
  EXPECT_TRUE(plan.CopyTo.empty());

  s.BackupEveryHours = 0.25;
  s.BackupKeep = 3;
  s.BackupCopyTo = "copies";
  plan = BackupPlan(s, "/srv/q");
  EXPECT_EQ(plan.Every, std::chrono::minutes(15));
  EXPECT_EQ(plan.CopyTo, fs::path("/srv/q/copies"));
  s.BackupCopyTo = "/mnt/share";
  EXPECT_EQ(BackupPlan(s, "/srv/q").CopyTo, fs::path("/mnt/share"));
  s.BackupEveryHours = 0;
  EXPECT_EQ(BackupPlan(s, "/srv/q").Every, std::chrono::seconds(0));
  s.BackupEveryHours = 0.00001;  // never more often than once a second
  EXPECT_EQ(BackupPlan(s, "/srv/q").Every, std::chrono::seconds(1));
}

std::size_t Occurrences(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// The real program: quorvane.conf asks for a backup every 1.8 seconds, keeping 2.
TEST(BackupScheduleService, TakesAndPrunesBackupsOnItsOwn) {
  TTempFolder home("qvschedhome");
  PrepareProgramFolder(home.Path(), kAdminUser, kAdminPassword, false);
  WriteFile(home / "quorvane.conf",
            ReadFile(home / "quorvane.conf") + "backup_every_hours=0.0005\nbackup_keep=2\n");
  TServiceProcess service(home.Path());
  service.Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (Occurrences(service.Log(), " taken ") < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(service.Stop(), 0);

  const std::string log = service.Log();
  const std::size_t taken = Occurrences(log, " taken ");
  ASSERT_GE(taken, 4u) << log;
  EXPECT_EQ(Occurrences(log, " removed "), taken - 2) << log;
  const fs::path backups = home / "database" / "backups";
  EXPECT_EQ(FileNames(backups).size(), 2u);
  for (const std::string& name : FileNames(backups)) {
    if (ServerModeTests()) {
      EXPECT_EQ(backup::KindOfBackup(backups / name), backup::TBackupKind::Stream) << name;
    } else {
      EXPECT_NO_THROW(backup::CheckDatabase(backups / name));
    }
  }
}

}  // namespace
}  // namespace qv::test
