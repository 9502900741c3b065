// Backups and restores of the database file through a real processor on real database files:
// names, the listing, which names a restore accepts, and that copies taken or put back while
// many requests run are whole databases (checked by the engine's own tools in another process).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ProgramRun.h"
#include "processor/backup/BackupFiles.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/RouteClient.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// VoucherXml writes this many detail lines, and Validate counts a voucher as incomplete unless it
// has exactly this many.
constexpr int kLinesPerVoucher = 3;
// Used both as the number of load threads and as the worker count given to TRouteClient, so every
// thread can have a call in flight.
constexpr int kWorkers = 16;
const std::string kBackupOk = "<RequestBackupReply><isSuccess>1</isSuccess></RequestBackupReply>";
const std::string kRestoreOk = "<RequestRestoreReply><isSuccess>1</isSuccess></RequestRestoreReply>";

// With tm_isdst = -1, mktime decides whether daylight saving applies. The result is a local time,
// so backup names built from it match the wall-clock fields given.
std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900, t.tm_mon = month - 1, t.tm_mday = day;
  t.tm_hour = hour, t.tm_min = minute, t.tm_sec = second, t.tm_isdst = -1;
  return std::mktime(&t);
}

// Backups are named by a clock the test sets; the system clock comes back at the end.
struct TBackupClock {
  // An empty function given in the destructor puts the system clock back. This also happens when a
  // fatal assertion returns early from the test.
  explicit TBackupClock(std::function<std::time_t()> clock) { backup::SetBackupClock(std::move(clock)); }
  ~TBackupClock() { backup::SetBackupClock({}); }
};

// A clock that moves on one second per backup, so backups in one test never collide.
std::function<std::time_t()> SteppingClock(std::time_t start) {
  // The counter is shared through a shared_ptr, so every copy of the returned function advances
  // the same value. fetch_add returns the old value, so the first backup is named by start, the
  // next by start + 1.
  auto next = std::make_shared<std::atomic<std::time_t>>(start);
  return [next] { return next->fetch_add(1); };
}

fs::path BackupsOf(const TProgramFolder& folder) { return folder.Home() / "database" / "backups"; }

// Sorted, so comparisons do not depend on the order the directory yields.
std::vector<std::string> FolderNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string RestoreXml(const std::string& name) { return "<RequestRestore><restore>" + name + "</restore></RequestRestore>"; }

// The first column of the first row; throws when the query returns nothing.
std::string Scalar(const fs::path& db, const std::string& sql) { return QueryRows(db, sql).at(0).at(0); }

// --- Vouchers written by many clients at once ---

std::string VoucherXml(const std::string& description) {
  std::string xml = "<r><date>2026-03-01</date><description>" + description + "</description><details>";
  for (int line = 1; line <= kLinesPerVoucher; ++line) {
    xml += "<detail><acccode>1-" + std::to_string(line) + "</acccode><description>" + description + "/" +
           std::to_string(line) + "</description><amount>" + std::to_string(line * 10) + "</amount></detail>";
  }
  return xml + "</details></r>";
}

// One debit voucher of kLinesPerVoucher lines.
std::string CreateVoucher(TRouteClient& client, const std::string& description) {
  return client.Call("/CreateDebitVoucher", VoucherXml(description));
}

struct TRequestRecord {
  std::string Description;
  Clock::time_point Start, End;
  // A reply is compared with kSuccessFixed later, so an exception becomes a failing text instead
  // of stopping the thread.
  std::string Reply;  // "!" + message when the call raised
};

// kWorkers threads, each creating vouchers and reading the chart of accounts, until stopped.
class TLoad {
 public:
  // records_ is sized before any thread starts and is never resized, and each thread appends only
  // to its own records_[w]. The inner vectors therefore need no lock while the workers run.
  explicit TLoad(TRouteClient& client) {
    records_.resize(kWorkers);
    for (int w = 0; w < kWorkers; ++w) {
      threads_.emplace_back([this, &client, w] {
        for (int seq = 0; !stop_; ++seq) {
          TRequestRecord r{"w" + std::to_string(w) + "-" + std::to_string(seq), Clock::now(), {}, {}};
          try {
            r.Reply = CreateVoucher(client, r.Description);
            // A chart read follows each voucher, so reads and writes are interleaved during
            // backups and restores.
            const std::string chart = client.Call("/GetChartOfAccounts", "");
            if (chart.find("<isSuccess>1</isSuccess>") == std::string::npos) r.Reply = "chart: " + chart;
          } catch (const std::exception& e) {
            r.Reply = std::string("!") + e.what();
          }
          r.End = Clock::now();
          // Records are stored even when a call fails, so the checks afterwards see every failure.
          records_[w].push_back(r);
          ++done_;
        }
      });
    }
  }
  ~TLoad() { Stop(); }
  // Whether count more requests completed within two minutes.
  bool WaitForRequests(int count) {
    // The target counts from now, so requests finished before the call do not count.
    const int target = done_ + count;
    const auto limit = Clock::now() + std::chrono::minutes(2);
    while (done_ < target && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done_ >= target;
  }
  // Safe to call twice: threads already joined are skipped, which lets the destructor call it
  // again after an explicit Stop.
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) if (t.joinable()) t.join();
  }
  // Reads vectors the workers write without a lock, so it is called only after Stop.
  std::vector<TRequestRecord> Records() const {
    std::vector<TRequestRecord> all;
    for (const auto& r : records_) all.insert(all.end(), r.begin(), r.end());
    return all;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> done_{0};
  std::vector<std::vector<TRequestRecord>> records_;
  std::vector<std::thread> threads_;
};

// --- The engine's tools, in another process, on a file this process does not have open ---

struct TValidation {
  // Kept whole for failure messages.
  std::string Gfix;                       // gfix's output (empty when it found nothing)
  // -1 when gfix did not exit normally.
  int GfixStatus = -1;
  std::vector<std::string> GfixErrors;    // its lines that tell of an error
  std::map<std::string, std::string> Values;  // isql's "set list" output, name to value
  std::string Isql;
};

// Runs gfix full validation and an isql script as separate programs, then parses both outputs. It
// expects the file not to be open in this process.
TValidation Validate(const fs::path& db) {
  TValidation v;
  const auto gfix = os::RunProgram({"/usr/bin/gfix", "-v", "-full", "-user", "SYSDBA", db.string()});
  v.Gfix = gfix.Output;
  v.GfixStatus = gfix.Exited ? gfix.Status : -1;
  // gfix prints nothing for a clean database, else a summary with one count per kind of finding.
  // Warnings are not errors: a copy holds the pages as they were at one moment, like the file
  // after a power cut, and a pointer page may still lag behind a data page being filled then,
  // which the engine tolerates and validation sets right.
  static const std::regex warningCount(R"(\s*Number of [\w ]*warnings\s*:\s*\d+\s*)");
  std::istringstream lines(gfix.Output);
  for (std::string text; std::getline(lines, text);) {
    // Blank lines and the summary heading carry no finding.
    if (text.find_first_not_of(" \t\r") == std::string::npos || text == "Summary of validation errors") continue;
    // Every remaining line that is not a warning count is recorded as an error.
    if (!std::regex_match(text, warningCount)) v.GfixErrors.push_back(text);
  }

  TTempFolder scripts("qvisql");
  // The four counts check that each voucher has all its lines and that no line lacks its voucher.
  WriteFile(scripts / "check.sql",
            "set list on;\n"
            "select count(*) as masters from dvmaster;\n"
            "select count(*) as lines from dvdetail;\n"
            "select count(*) as incomplete from dvmaster m where (select count(*) from dvdetail d "
            "where d.voucherno = m.voucherno) <> " + std::to_string(kLinesPerVoucher) + ";\n"
            "select count(*) as orphans from dvdetail d where not exists "
            "(select 1 from dvmaster m where m.voucherno = d.voucherno);\n");
  const auto isql = os::RunProgram(
      {"/usr/bin/isql-fb", "-q", "-user", "SYSDBA", "-i", (scripts / "check.sql").string(), db.string()});
  v.Isql = isql.Output;
  EXPECT_TRUE(isql.Succeeded()) << isql.Output;
  // In list mode isql prints one "NAME value" pair per line. Unquoted aliases are upper-cased,
  // which is why ExpectWholeDatabase looks up MASTERS and not masters.
  static const std::regex line(R"(^(\w+)\s+(\S+)\s*$)");
  std::istringstream in(isql.Output);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (std::regex_match(text, m, line)) v.Values[m[1]] = m[2];
  }
  return v;
}

void ExpectWholeDatabase(const fs::path& db) {
  const TValidation v = Validate(db);
  EXPECT_EQ(v.GfixStatus, 0) << v.Gfix;
  EXPECT_EQ(v.GfixErrors, std::vector<std::string>{}) << "gfix found errors in " << db << ":\n" << v.Gfix;
  for (const char* name : {"MASTERS", "LINES", "INCOMPLETE", "ORPHANS"}) {
    // ADD_FAILURE does not return by itself. The explicit return prevents the `at` calls below
    // from throwing on a missing key.
    if (!v.Values.count(name)) return ADD_FAILURE() << "isql-fb could not read " << db << ": " << v.Isql;
  }
  // An empty copy would pass the other checks, so at least one voucher is required.
  EXPECT_NE(v.Values.at("MASTERS"), "0");
  EXPECT_EQ(v.Values.at("INCOMPLETE"), "0") << "vouchers without all their lines in " << db;
  EXPECT_EQ(v.Values.at("ORPHANS"), "0");
  // Three lines per voucher, so 40 vouchers must show 120 lines.
  EXPECT_EQ(std::stoi(v.Values.at("LINES")), std::stoi(v.Values.at("MASTERS")) * kLinesPerVoucher);
}

std::set<std::string> VoucherDescriptions(const fs::path& db) {
  std::set<std::string> out;
  for (const auto& row : QueryRows(db, "select description from dvmaster")) out.insert(row[0]);
  return out;
}

}  // namespace

// --- Names ---

TEST(BackupNames, DayMonthYearHourMinuteSecondWithoutLeadingZeros) {
  // The expected format is day-month-year, then hour.minute.second, each without leading zeros,
  // covering one- and two-digit fields and midnight.
  struct Case { int y, mo, d, h, mi, s; const char* name; } cases[] = {
      {2011, 3, 5, 9, 7, 3, "5-3-2011 9.7.3"},
      {2011, 12, 31, 23, 59, 59, "31-12-2011 23.59.59"},
      {2026, 1, 1, 0, 0, 0, "1-1-2026 0.0.0"},
      {2026, 10, 10, 10, 10, 10, "10-10-2026 10.10.10"},
  };
  for (const Case& c : cases) {
    std::tm t{};
    t.tm_year = c.y - 1900, t.tm_mon = c.mo - 1, t.tm_mday = c.d, t.tm_hour = c.h, t.tm_min = c.mi, t.tm_sec = c.s;
    EXPECT_EQ(backup::BackupName(t), c.name);
  }
}

TEST(BackupNames, RestoreTakesOnlyPlainFileNames) {
  // Dots and colons inside a name are allowed.
  for (const char* name : {"5-3-2011 9.7.3", "notes.txt", "..x", "x..", "copy 10:30", "1:x"}) {
    EXPECT_TRUE(backup::IsPlainBackupName(name)) << name;
  }
  // Refused: empty and dot-only names, slashes or backslashes, a drive-letter prefix, control
  // characters, and a leading dot, which marks a partial copy.
  for (const char* name : {"", ".", "..", "../QUORVANE", "a/b", "a\\b", "C:x", "z:", "a\tb", "a\nb", "a\x7f",
                           ".5-3-2011 9.7.3.partial"}) {
    EXPECT_FALSE(backup::IsPlainBackupName(name)) << name;
  }
}

// --- Backup and listing ---

TEST(Backups, BackupIsNamedByTheClockAndNeverReplacesAFile) {
  TProgramFolder folder(true);
  // The folder is removed to show a backup recreates it.
  fs::remove_all(BackupsOf(folder));
  TProcessorClient client(folder.DatabaseFile());
  TBackupClock clock([] { return LocalTime(2011, 3, 5, 9, 7, 3); });

  ASSERT_EQ(client.Call("/RequestBackup", ""), kBackupOk);
  EXPECT_EQ(FolderNames(BackupsOf(folder)), std::vector<std::string>{"5-3-2011 9.7.3"});
  const std::string first = ReadFile(BackupsOf(folder) / "5-3-2011 9.7.3");

  // A second backup within the same second fails and leaves the first copy as it was.
  EXPECT_EQ(client.Call("/RequestBackup", "<r/>"),
            "<RequestBackupReply><isSuccess>0</isSuccess><error>File exists</error></RequestBackupReply>");
  EXPECT_EQ(FolderNames(BackupsOf(folder)), std::vector<std::string>{"5-3-2011 9.7.3"});
  EXPECT_EQ(ReadFile(BackupsOf(folder) / "5-3-2011 9.7.3"), first);

  // The copy is a database of its own with the demo company in it.
  EXPECT_EQ(Scalar(BackupsOf(folder) / "5-3-2011 9.7.3", "select count(*) from dvmaster"),
            Scalar(folder.DatabaseFile(), "select count(*) from dvmaster"));
  // Nothing of the engine's backup lock is left on the live file.
  EXPECT_FALSE(fs::exists(folder.DatabaseFile().string() + ".delta"));
  // A state of 0 means the database is not in backup mode.
  EXPECT_EQ(Scalar(folder.DatabaseFile(), "select mon$backup_state from mon$database"), "0");
}

TEST(Backups, BackupLockLeftByAnEndedRunIsLiftedAndItsChangesKept) {
  TProgramFolder folder;
  TProcessorClient client(folder.DatabaseFile());
  // Leaves the database in backup mode, as a run that ended before ending the backup would. The
  // insert then goes to the delta file.
  ExecuteSql(folder.DatabaseFile(), "alter database begin backup");
  ExecuteSql(folder.DatabaseFile(), "insert into registery (rkey, rvalue) values ('while', 'locked')");
  ASSERT_EQ(Scalar(folder.DatabaseFile(), "select mon$backup_state from mon$database"), "1");

  TBackupClock clock([] { return LocalTime(2026, 6, 1, 10, 0, 0); });
  ASSERT_EQ(client.Call("/RequestBackup", ""), kBackupOk);
  // The backup takes the database out of backup mode, and the row written while it was locked is
  // in both the live file and the copy.
  EXPECT_EQ(Scalar(folder.DatabaseFile(), "select mon$backup_state from mon$database"), "0");
  for (const fs::path& db : {folder.DatabaseFile(), BackupsOf(folder) / "1-6-2026 10.0.0"}) {
    EXPECT_EQ(Scalar(db, "select rvalue from registery where rkey = 'while'"), "locked") << db;
  }
}

TEST(Backups, ListingOfAnEmptyOrMissingFolder) {
  TProgramFolder folder;
  TProcessorClient client(folder.DatabaseFile());
  const std::string empty = "<RequestBackupReply><Backups></Backups><isSuccess>1</isSuccess></RequestBackupReply>";
  EXPECT_EQ(client.Call("/GetBackups", ""), empty);
  fs::remove_all(BackupsOf(folder));
  // A missing folder lists as empty and is created again. The body is not read.
  EXPECT_EQ(client.Call("/GetBackups", "not even xml"), empty);
  EXPECT_TRUE(fs::is_directory(BackupsOf(folder)));
}

TEST(Backups, ListingShowsFilesWithTheirTimesButNoFoldersOrUnfinishedCopies) {
  TProgramFolder folder;
  TProcessorClient client(folder.DatabaseFile());
  const fs::path backups = BackupsOf(folder);
  fs::create_directory(backups / "subfolder");
  WriteFile(backups / "subfolder" / "inner", "x");
  WriteFile(backups / "put there by hand.txt", "anything");
  // Its leading dot marks an unfinished copy, which the listing hides.
  WriteFile(backups / ".1-1-2026 0.0.0.partial", "half a copy");
  const std::time_t modified = LocalTime(2024, 2, 29, 13, 5, 9);
  const utimbuf times{modified, modified};
  // Sets the modification time so the listed date can be compared exactly.
  ASSERT_EQ(::utime((backups / "put there by hand.txt").c_str(), &times), 0);

  const std::string reply = client.Call("/GetBackups", "");
  EXPECT_EQ(reply,
            "<RequestBackupReply><Backups><Backup><name>put there by hand.txt</name><date>2024-02-29 13:05:09</date>"
            "</Backup></Backups><isSuccess>1</isSuccess></RequestBackupReply>");

  // Backups made by the service are listed as made, in the folder's own order.
  TBackupClock clock(SteppingClock(LocalTime(2026, 5, 6, 7, 8, 9)));
  ASSERT_EQ(client.Call("/RequestBackup", ""), kBackupOk);
  ASSERT_EQ(client.Call("/RequestBackup", ""), kBackupOk);
  xml::TRequestDocument doc(client.Call("/GetBackups", ""));
  EXPECT_STREQ(doc.Root().name(), "RequestBackupReply");
  EXPECT_STREQ(doc.Root().first_child().name(), "Backups");
  EXPECT_STREQ(doc.Root().last_child().name(), "isSuccess");
  std::vector<std::string> names;
  for (auto b : doc.Root().child("Backups").children("Backup")) {
    names.push_back(xml::ReadRequired(b, "name"));
    EXPECT_TRUE(std::regex_match(xml::ReadRequired(b, "date"), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  }
  std::vector<std::string> expected;
  // The expected list is derived from the directory minus the subfolder and dot files, then also
  // compared with fixed names.
  for (const auto& name : FolderNames(backups)) {
    if (name != "subfolder" && name[0] != '.') expected.push_back(name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, expected);
  // As strings, the name ending in ".10" sorts before the one ending in ".9".
  EXPECT_EQ(expected, (std::vector<std::string>{"6-5-2026 7.8.10", "6-5-2026 7.8.9", "put there by hand.txt"}));
}

// --- Restore ---

TEST(Restore, NamesOutsideTheFolderOrNotThereAreNotFound) {
  TProgramFolder folder;
  TProcessorClient client(folder.DatabaseFile());
  const fs::path backups = BackupsOf(folder);
  fs::create_directory(backups / "subfolder");
  WriteFile(backups / ".7-7-2026 7.7.7.partial", "half a copy");
  // The marker must survive every refused restore, showing the live file was never replaced.
  ExecuteSql(folder.DatabaseFile(), "insert into registery (rkey, rvalue) values ('marker', 'kept')");

  // "../QUORVANE" and "/..." name files that exist, just not in the backups folder.
  for (const std::string& name : std::vector<std::string>{"missing", "..", ".", "../QUORVANE", "../database/QUORVANE",
                                 folder.DatabaseFile().string(), "subfolder", "subfolder/inner", "..\\QUORVANE",
                                 "C:QUORVANE", "a&#9;b", ".7-7-2026 7.7.7.partial"}) {
    EXPECT_EQ(client.Call("/RequestRestore", RestoreXml(name)), xml::kBackupNotFound) << name;
  }
  EXPECT_EQ(Scalar(folder.DatabaseFile(), "select rvalue from registery where rkey = 'marker'"), "kept");
}

// Covers a missing restore element, an empty one, a self-closing one, and a request that is not
// well-formed.
TEST(Restore, RequestWithoutANameIsAnErrorReply) {
  TProgramFolder folder;
  TProcessorClient client(folder.DatabaseFile());
  for (const std::string& xml : std::vector<std::string>{"<RequestRestore/>", "<RequestRestore><restore></restore></RequestRestore>",
                                "<RequestRestore><restore/></RequestRestore>", "<RequestRestore><restore>x"}) {
    xml::TRequestDocument doc(client.Call("/RequestRestore", xml));
    EXPECT_STREQ(doc.Root().name(), "RequestRestoreReply") << xml;
    EXPECT_EQ(xml::ReadOr(doc.Root(), "isSuccess", ""), "0");
    EXPECT_FALSE(xml::ReadOr(doc.Root(), "error", "").empty());
  }
}

TEST(Restore, FileThatIsNotADatabaseChangesNothing) {
  TProgramFolder folder;
  TProcessorClient client(folder.DatabaseFile());
  const fs::path backups = BackupsOf(folder);
  ExecuteSql(folder.DatabaseFile(), "insert into registery (rkey, rvalue) values ('marker', 'kept')");
  WriteFile(backups / "text", std::string(20000, 'x'));
  WriteFile(backups / "empty", "");
  // The first 16384 bytes of a real database: it starts like a database file but is not a whole
  // one.
  WriteFile(backups / "half", ReadFile(folder.DatabaseFile()).substr(0, 16384));

  for (const char* name : {"text", "empty", "half"}) {
    xml::TRequestDocument doc(client.Call("/RequestRestore", RestoreXml(name)));
    EXPECT_STREQ(doc.Root().name(), "RequestRestoreReply") << name;
    EXPECT_EQ(xml::ReadOr(doc.Root(), "isSuccess", ""), "0") << name;
    EXPECT_FALSE(xml::ReadOr(doc.Root(), "error", "").empty()) << name;
  }
  EXPECT_EQ(Scalar(folder.DatabaseFile(), "select rvalue from registery where rkey = 'marker'"), "kept");
  // A failed restore leaves no temporary file beside the database.
  EXPECT_EQ(FolderNames(folder.Home() / "database"), (std::vector<std::string>{"QUORVANE", "backups"}));
  // The service goes on as before.
  EXPECT_NO_THROW(client.LoginUserId());
}

TEST(Restore, BringsBackTheContentOfTheBackup) {
  TProgramFolder folder(true);
  TProcessorClient client(folder.DatabaseFile());
  TBackupClock clock([] { return LocalTime(2011, 12, 31, 23, 59, 59); });
  const std::string before = Scalar(folder.DatabaseFile(), "select count(*) from dvmaster");
  ASSERT_EQ(client.Call("/RequestBackup", ""), kBackupOk);

  ExecuteSql(folder.DatabaseFile(), "delete from dvdetail");
  ExecuteSql(folder.DatabaseFile(), "delete from dvmaster");
  ExecuteSql(folder.DatabaseFile(), "insert into registery (rkey, rvalue) values ('after', 'backup')");
  client.LoginUserId();  // the pool holds attachments to the file that is about to be replaced

  // The restored file keeps the database file's access rights, whatever the backup's are.
  fs::permissions(BackupsOf(folder) / "31-12-2011 23.59.59", fs::perms(0644));
  // The live file's 0600 must survive the restore even though the backup is 0644.
  fs::permissions(folder.DatabaseFile(), fs::perms(0600));

  ASSERT_EQ(client.Call("/RequestRestore", RestoreXml("31-12-2011 23.59.59")), kRestoreOk);
  EXPECT_EQ(fs::status(folder.DatabaseFile()).permissions(), fs::perms(0600));
  EXPECT_EQ(Scalar(folder.DatabaseFile(), "select count(*) from dvmaster"), before);
  EXPECT_EQ(Scalar(folder.DatabaseFile(), "select count(*) from registery where rkey = 'after'"), "0");
  EXPECT_NO_THROW(client.LoginUserId());
  // The backup itself is untouched and nothing temporary is left beside the database.
  EXPECT_EQ(FolderNames(folder.Home() / "database"), (std::vector<std::string>{"QUORVANE", "backups"}));
  // The restore reads the backup and does not move it away.
  EXPECT_EQ(FolderNames(BackupsOf(folder)), std::vector<std::string>{"31-12-2011 23.59.59"});
}

// --- Through the service ---

TEST(ThroughTheService, BackupListingAndRestoreAnswerAsTheyDoInTheProcessor) {
  TProgramFolder folder(true);
  TRouteClient client(folder, TRoute::Service, kWorkers);
  TBackupClock clock([] { return LocalTime(2011, 3, 5, 9, 7, 3); });
  const std::string vouchers = Scalar(folder.DatabaseFile(), "select count(*) from dvmaster");

  ASSERT_EQ(client.Call("/RequestBackup", ""), kBackupOk);
  EXPECT_EQ(client.Call("/RequestBackup", ""),
            "<RequestBackupReply><isSuccess>0</isSuccess><error>File exists</error></RequestBackupReply>");
  const std::string reply = client.Call("/GetBackups", "");
  EXPECT_TRUE(std::regex_match(reply, std::regex("<RequestBackupReply><Backups><Backup><name>5-3-2011 9\\.7\\.3</name>"
                                                 "<date>\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d</date></Backup>"
                                                 "</Backups><isSuccess>1</isSuccess></RequestBackupReply>")))
      << reply;

  // Added after the backup, so that a successful restore visibly removes it.
  ASSERT_EQ(CreateVoucher(client, "after the backup"), xml::kSuccessFixed);
  // Names with a path part are refused even when they point to the real backup, such as backups/
  // followed by its name.
  for (const char* name : {"missing", "../QUORVANE", "..", "backups/5-3-2011 9.7.3"}) {
    EXPECT_EQ(client.Call("/RequestRestore", RestoreXml(name)), xml::kBackupNotFound) << name;
  }
  EXPECT_EQ(client.Call("/RequestRestore", "<RequestRestore><restore></restore></RequestRestore>")
                .rfind("<RequestRestoreReply><isSuccess>0</isSuccess><error>", 0),
            0u);
  EXPECT_NE(Scalar(folder.DatabaseFile(), "select count(*) from dvmaster"), vouchers);

  ASSERT_EQ(client.Call("/RequestRestore", RestoreXml("5-3-2011 9.7.3")), kRestoreOk);
  EXPECT_EQ(Scalar(folder.DatabaseFile(), "select count(*) from dvmaster"), vouchers);
  EXPECT_NE(client.Call("/GetChartOfAccounts", "").find("<isSuccess>1</isSuccess>"), std::string::npos);
}

// --- Under load, through a processor and through the service ---

class BackupUnderLoad : public ::testing::TestWithParam<TRoute> {};

TEST_P(BackupUnderLoad, CopiesTakenWhileSixteenClientsWriteAreWholeDatabases) {
  TProgramFolder folder;
  std::vector<fs::path> copies;
  {
    // The client lives in this block and is destroyed before validation, so this process holds no
    // attachment while gfix and isql read the files.
    TRouteClient client(folder, GetParam(), kWorkers);
    ASSERT_EQ(CreateVoucher(client, "first"), xml::kSuccessFixed);
    TBackupClock clock(SteppingClock(LocalTime(2026, 4, 1, 12, 0, 0)));
    TLoad load(client);
    for (int i = 0; i < 3; ++i) {
      // Waiting for 40 more requests before each backup ensures each copy is taken while writes
      // are in flight.
      ASSERT_TRUE(load.WaitForRequests(40));
      ASSERT_EQ(client.Call("/RequestBackup", ""), kBackupOk);
    }
    ASSERT_TRUE(load.WaitForRequests(40));
    load.Stop();
    // Every voucher and chart read during the backups must have succeeded.
    for (const auto& r : load.Records()) EXPECT_EQ(r.Reply, xml::kSuccessFixed) << r.Description;
    for (const auto& name : FolderNames(BackupsOf(folder))) copies.push_back(BackupsOf(folder) / name);
  }
  // The stepping clock gives the three backups distinct names, so exactly three files must exist.
  ASSERT_EQ(copies.size(), 3u);
  for (const auto& copy : copies) ExpectWholeDatabase(copy);
  ExpectWholeDatabase(folder.DatabaseFile());
}

class RestoreUnderLoad : public ::testing::TestWithParam<TRoute> {};

TEST_P(RestoreUnderLoad, RestoreWhileSixteenClientsWorkGivesExactlyTheBackupAndFailsNoRequest) {
  TProgramFolder folder;
  std::set<std::string> inBackup;
  std::vector<TRequestRecord> records;
  Clock::time_point restoreStart, restoreEnd;
  {
    TRouteClient client(folder, GetParam(), kWorkers);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(CreateVoucher(client, "before-" + std::to_string(i)), xml::kSuccessFixed);
    TBackupClock clock([] { return LocalTime(2026, 4, 2, 8, 30, 0); });
    ASSERT_EQ(client.Call("/RequestBackup", ""), kBackupOk);
    // Read from the backup file itself, so the expected content is what was copied, not what the
    // test wrote.
    inBackup = VoucherDescriptions(BackupsOf(folder) / "2-4-2026 8.30.0");
    ASSERT_EQ(inBackup.size(), 20u);

    TLoad load(client);
    ASSERT_TRUE(load.WaitForRequests(60));
    restoreStart = Clock::now();
    EXPECT_EQ(client.Call("/RequestRestore", RestoreXml("2-4-2026 8.30.0")), kRestoreOk);
    restoreEnd = Clock::now();
    ASSERT_TRUE(load.WaitForRequests(60));
    load.Stop();
    records = load.Records();
  }

  // Every request completed; what was written before the restore began is gone, what was
  // written after it ended is there, and nothing else but the backup's content.
  const std::set<std::string> now = VoucherDescriptions(folder.DatabaseFile());
  for (const auto& d : inBackup) EXPECT_TRUE(now.count(d)) << d << " of the backup is missing";
  int before = 0, after = 0;
  std::set<std::string> written;
  for (const auto& r : records) {
    EXPECT_EQ(r.Reply, xml::kSuccessFixed) << r.Description;
    written.insert(r.Description);
    // Requests that overlapped the restore may or may not survive, so only those finished before
    // it began or started after it ended are checked.
    if (r.End < restoreStart) {
      ++before;
      EXPECT_FALSE(now.count(r.Description)) << r.Description << " was written before the restore and survived it";
    } else if (r.Start > restoreEnd) {
      ++after;
      EXPECT_TRUE(now.count(r.Description)) << r.Description << " was written after the restore and is lost";
    }
  }
  // Each voucher present now came from the backup or from a load request.
  for (const auto& d : now) EXPECT_TRUE(inBackup.count(d) || written.count(d)) << d;
  // Both counts must be positive, otherwise the before and after checks above ran on no requests.
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 0);
  ExpectWholeDatabase(folder.DatabaseFile());
}

// Each load test runs once through the processor and once through the service.
INSTANTIATE_TEST_SUITE_P(Routes, BackupUnderLoad, kBothRoutes, RouteName);
INSTANTIATE_TEST_SUITE_P(Routes, RestoreUnderLoad, kBothRoutes, RouteName);

}  // namespace qv::test
