#include "processor/backup/ServerBackup.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/Files.h"
#include "platform/SystemError.h"
#include "processor/backup/BackupFiles.h"
#include "processor/Digest.h"
#include "processor/db/DbError.h"
#include "processor/db/ServiceManager.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/setup/SchemaCatalog.h"
#include "processor/setup/SessionTable.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;

constexpr const char* kServerFile = "select mon$database_name from mon$database";
// The sessions of every instance live in the database in server mode; after a restore they are
// still the present's, not those of the backup's time. Each goes on only while the restored
// books' user row carries it (the user row check of every lookup).
constexpr const char* kReadSessions =
    "select sessionhash, userid, peeraddress, cast(createdat as varchar(32)), cast(lastusedat as varchar(32)), "
    "userstamp from qvsessions";
constexpr const char* kClearSessions = "delete from qvsessions";
constexpr const char* kPutSession =
    "insert into qvsessions (sessionhash, userid, peeraddress, createdat, lastusedat, userstamp) "
    "values (?, ?, ?, ?, ?, ?)";

// The stream of the database into file, which must not exist and is the owner's alone (0600,
// whatever the umask); flushed to the storage.
void BackupInto(const db::TServiceManager& manager, const std::string& database, const fs::path& file) {
  os::TFileDescriptor out = os::TFileDescriptor::Open(file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (::fchmod(out.Get(), 0600) != 0) os::ThrowLastError();
  manager.Backup(database, [&](std::string_view data) { os::WriteAll(out.Get(), data); });
  if (::fsync(out.Get()) != 0) os::ThrowLastError();
}

void RestoreFrom(const db::TServiceManager& manager, const std::string& database, bool replace, const fs::path& file) {
  os::TFileDescriptor in = os::TFileDescriptor::Open(file, O_RDONLY | O_CLOEXEC);
  manager.Restore(database, replace, [&](char* buffer, std::size_t size) { return os::ReadUpTo(in.Get(), buffer, size); });
}

// The address of another database on the same server, reached as the same user.
db::TDatabaseAddress OnSameServer(const db::TDatabaseAddress& address, const std::string& database) {
  db::TDatabaseAddress other = address;
  other.Server = db::SplitConnectionString(address.Server).Host + ":" + database;
  return other;
}

// "<folder>/<file>.<random>.restore" beside the live database file on the server.
std::string SiblingName(const std::string& serverFile) {
  unsigned char random[8];
  randombytes_buf(random, sizeof random);
  return serverFile + "." + HexText(random, sizeof random) + ".restore";
}

// A database restored only to see that the backup restores; dropped at scope end.
class TTrialDatabase {
 public:
  TTrialDatabase(const db::TDatabaseAddress& address, std::string name) : address_(OnSameServer(address, name)) {}
  ~TTrialDatabase() {
    try {
      db::TAttachment::Open(address_).Drop();
    } catch (const std::exception&) {
      // Not made at all, or already gone.
    }
  }
  TTrialDatabase(const TTrialDatabase&) = delete;
  TTrialDatabase& operator=(const TTrialDatabase&) = delete;

 private:
  db::TDatabaseAddress address_;
};

struct TSessionRow {
  std::vector<db::TParam> Values;
};

std::vector<TSessionRow> ReadSessions(db::TAttachment& attachment) {
  std::vector<TSessionRow> rows;
  db::TTransaction tr(attachment, true);
  if (!setup::ColumnExists(tr, setup::kSessionTable, "userstamp")) return rows;
  db::TStatement read(tr, kReadSessions);
  read.Open();
  while (read.Fetch()) {
    TSessionRow row;
    for (std::size_t i = 0; i < 6; ++i) row.Values.emplace_back(read.Text(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The present sessions go into the restored database, which gets the table where it came from
// before the table existed.
void PutSessions(db::TAttachment& attachment, const std::vector<TSessionRow>& rows) {
  setup::EnsureSessionTable(attachment);
  db::TTransaction tr(attachment);
  db::TStatement(tr, kClearSessions).Execute();
  for (const TSessionRow& row : rows) db::TStatement(tr, kPutSession).Execute(row.Values);
  tr.Commit();
}

// The database is online again at scope end, whatever happened after its shutdown (a restored
// database is online already; asking once more does no harm).
class TOnlineAgain {
 public:
  TOnlineAgain(const db::TServiceManager& manager, std::string database) : manager_(manager), database_(std::move(database)) {}
  ~TOnlineAgain() {
    try {
      manager_.BringOnline(database_);
    } catch (const std::exception&) {
      // Online already, or the server is gone (it starts the database online).
    }
  }
  TOnlineAgain(const TOnlineAgain&) = delete;
  TOnlineAgain& operator=(const TOnlineAgain&) = delete;

 private:
  const db::TServiceManager& manager_;
  std::string database_;
};

// Step 1: backup restored beside the live database, amended there, with the live sessions, and
// its stream written to prepared; the trial database is dropped at the end.
void Prepare(const db::TServiceManager& manager, const db::TDatabaseAddress& address, const std::string& serverFile,
             const fs::path& backup, const fs::path& prepared, const std::function<void(db::TAttachment&)>& amend) {
  const std::string trial = SiblingName(serverFile);
  TTrialDatabase dropped(address, trial);
  RestoreFrom(manager, trial, false, backup);
  std::vector<TSessionRow> sessions;
  {
    db::TAttachment live = db::TAttachment::Open(address);
    sessions = ReadSessions(live);
  }
  {
    db::TAttachment restored = db::TAttachment::Open(OnSameServer(address, trial));
    amend(restored);
    PutSessions(restored, sessions);
    restored.Detach();
  }
  BackupInto(manager, trial, prepared);
}

// The attachments a shutdown cuts off are let go by the server a moment later; until then the
// restore's own attachment is refused ("shutdown": a fully shut down database admits the owner
// only when nobody else is there) or the database is found in use, and the restore fails before
// it changes anything. It is tried again for a while. The service reports only its messages.
constexpr auto kLetGoTime = std::chrono::seconds(60);
constexpr auto kLetGoPause = std::chrono::milliseconds(100);

void RestoreOverShutDown(const db::TServiceManager& manager, const std::string& live, const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + kLetGoTime;
  for (;;) {
    try {
      RestoreFrom(manager, live, true, file);
      return;
    } catch (const db::TDbError& e) {
      const std::string_view message(e.what());
      if (message.find("in use") == std::string_view::npos && message.find(" shutdown") == std::string_view::npos) throw;
      if (std::chrono::steady_clock::now() > deadline) throw;
    }
    std::this_thread::sleep_for(kLetGoPause);
  }
}

// Steps 3 and 4: the live database shut down, the prepared stream restored over it, or on failure
// the safety backup; online again on every way out.
void Swap(const db::TServiceManager& manager, const std::string& live, const fs::path& prepared, os::TTempFile& safety) {
  TOnlineAgain online(manager, live);
  manager.Shutdown(live);
  try {
    RestoreOverShutDown(manager, live, prepared);
  } catch (const std::exception& failure) {
    try {
      RestoreOverShutDown(manager, live, safety.Path());
    } catch (const std::exception& second) {
      // Nothing more can be done here: keep the live data where an administrator finds it.
      const fs::path kept = safety.Path().parent_path() / ("safety copy before restore " + BackupNameNow());
      os::RenameNoReplace(safety.Path(), kept);
      safety.Keep();
      throw std::runtime_error(std::string(failure.what()) + "; the database could not be put back either (" +
                               second.what() + "); its safety backup is kept as \"" + kept.filename().string() + "\"");
    }
    throw;
  }
}

}  // namespace

void TakeServerBackup(const db::TDatabaseAddress& address, const fs::path& target) {
  struct stat info {};
  if (::lstat(target.c_str(), &info) == 0) throw os::TSystemError(EEXIST);
  const db::TServiceManager manager(address);
  os::TTempFile stream(target.parent_path() / TemporaryName(target.filename().string()));
  BackupInto(manager, db::SplitConnectionString(address.Server).Database, stream.Path());
  os::RenameNoReplace(stream.Path(), target);
  stream.Keep();
  os::SyncFolder(target.parent_path());
}

std::string ServerFileName(db::TAttachment& attachment) {
  db::TTransaction tr(attachment, true);
  const auto name = db::QueryValue(tr, kServerFile);
  if (!name || name->empty()) throw std::runtime_error("the server does not tell the database's file name");
  return *name;
}

TServerRestore::TServerRestore(const db::TDatabaseAddress& address, const std::string& serverFile, const fs::path& backup,
                               const std::function<void(db::TAttachment&)>& amend)
    : address_(address), folder_(backup.parent_path()) {
  if (KindOfBackup(backup) != TBackupKind::Stream) {
    throw std::runtime_error("This backup is a copy of a database file; only a backup taken from the database server can be restored to it");
  }
  const db::TServiceManager manager(address_);
  prepared_ = std::make_unique<os::TTempFile>(folder_ / TemporaryName("prepared " + BackupNameNow()));
  Prepare(manager, address_, serverFile, backup, prepared_->Path(), amend);
}

TServerRestore::~TServerRestore() = default;

void TServerRestore::Install() {
  const db::TServiceManager manager(address_);
  const std::string live = db::SplitConnectionString(address_.Server).Database;
  os::TTempFile safety(folder_ / TemporaryName("safety " + BackupNameNow()));
  BackupInto(manager, live, safety.Path());
  Swap(manager, live, prepared_->Path(), safety);
}

}  // namespace qv::backup
