#include "processor/backup/ServerBackup.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/Files.h"
#include "platform/SystemError.h"
#include "processor/backup/BackupFiles.h"
#include "processor/db/DbError.h"
#include "processor/db/ServiceManager.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/setup/SchemaCatalog.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;

constexpr const char* kServerFile = "select mon$database_name from mon$database";
// The sessions of every instance live in the database in server mode; after a restore they are
// still the present's, not those of the backup's time.
constexpr const char* kSessionsTable = "qvsessions";
constexpr const char* kReadSessions =
    "select sessionhash, userid, peeraddress, cast(createdat as varchar(32)), cast(lastusedat as varchar(32)) "
    "from qvsessions";
constexpr const char* kClearSessions = "delete from qvsessions";
constexpr const char* kPutSession =
    "insert into qvsessions (sessionhash, userid, peeraddress, createdat, lastusedat) values (?, ?, ?, ?, ?)";

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) os::ThrowLastError();
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The stream of the database into file, which must not exist; flushed to the storage.
void BackupInto(const db::TServiceManager& manager, const std::string& database, const fs::path& file) {
  os::TFileDescriptor out = os::TFileDescriptor::Open(file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  manager.Backup(database, [&](std::string_view data) { WriteAll(out.Get(), data); });
  if (::fsync(out.Get()) != 0) os::ThrowLastError();
}

void RestoreFrom(const db::TServiceManager& manager, const std::string& database, bool replace, const fs::path& file) {
  os::TFileDescriptor in = os::TFileDescriptor::Open(file, O_RDONLY | O_CLOEXEC);
  manager.Restore(database, replace, [&](char* buffer, std::size_t size) {
    for (;;) {
      const ssize_t n = ::read(in.Get(), buffer, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) os::ThrowLastError();
      return static_cast<std::size_t>(n);
    }
  });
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
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = serverFile + ".";
  for (const unsigned char b : random) {
    name += kDigits[b >> 4];
    name += kDigits[b & 0xF];
  }
  return name + ".restore";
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
  if (!setup::TableExists(tr, kSessionsTable)) return rows;
  db::TStatement read(tr, kReadSessions);
  read.Open();
  while (read.Fetch()) {
    TSessionRow row;
    for (std::size_t i = 0; i < 5; ++i) row.Values.emplace_back(read.Text(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The restored database's sessions become the present ones (none where it has no such table:
// the service makes it again and everyone logs in anew).
void PutSessions(db::TAttachment& attachment, const std::vector<TSessionRow>& rows) {
  db::TTransaction tr(attachment);
  if (!setup::TableExists(tr, kSessionsTable)) return;
  db::TStatement(tr, kClearSessions).Execute();
  for (const TSessionRow& row : rows) db::TStatement(tr, kPutSession).Execute(row.Values);
  tr.Commit();
}

// Steps 3 and 4: the database is shut down single-user and safety holds its backup.
void ReplaceLive(const db::TServiceManager& manager, const db::TDatabaseAddress& address, const std::string& live,
                 const fs::path& backup, os::TTempFile& safety, const std::vector<TSessionRow>& sessions,
                 const std::function<void(db::TAttachment&)>& amend) {
  manager.Shutdown(live, db::TShutdownMode::Full);
  try {
    RestoreFrom(manager, live, true, backup);
    db::TAttachment restored = db::TAttachment::Open(address);
    amend(restored);
    PutSessions(restored, sessions);
    restored.Detach();
  } catch (const std::exception& failure) {
    try {
      RestoreFrom(manager, live, true, safety.Path());
    } catch (const std::exception& second) {
      // Nothing more can be done here: keep the live data where an administrator finds it.
      const fs::path kept = safety.Path().parent_path() / ("safety copy before restore " + BackupNameNow());
      os::RenameNoReplace(safety.Path(), kept);
      safety.Keep();
      throw std::runtime_error(std::string(failure.what()) + "; the database could not be put back either (" +
                               second.what() + "); its safety backup is kept as \"" + kept.filename().string() + "\"");
    }
    try {
      manager.BringOnline(live);
    } catch (const std::exception&) {
      // A restored database comes back online by itself.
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

void RestoreOnServer(const db::TDatabaseAddress& address, const std::string& serverFile, const fs::path& backup,
                     const std::function<void(db::TAttachment&)>& amend) {
  if (KindOfBackup(backup) != TBackupKind::Stream) {
    throw std::runtime_error("This backup is a copy of a database file; only a backup taken from the database server can be restored to it");
  }
  const db::TServiceManager manager(address);
  {
    const std::string trial = SiblingName(serverFile);
    TTrialDatabase dropped(address, trial);
    RestoreFrom(manager, trial, false, backup);
  }

  const std::string live = db::SplitConnectionString(address.Server).Database;
  os::TTempFile safety(backup.parent_path() / TemporaryName("safety " + BackupNameNow()));
  std::vector<TSessionRow> sessions;
  manager.Shutdown(live, db::TShutdownMode::Single);
  try {
    BackupInto(manager, live, safety.Path());
    db::TAttachment attachment = db::TAttachment::Open(address);
    sessions = ReadSessions(attachment);
  } catch (const std::exception&) {
    manager.BringOnline(live);
    throw;
  }
  ReplaceLive(manager, address, live, backup, safety, sessions, amend);
}

}  // namespace qv::backup
