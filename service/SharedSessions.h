// TSharedSessions: the sessions of a service whose database is on a Firebird server, kept in that
// database, so that a session made by "/Login" on one service instance is admitted by every other
// instance attached to the same database. The table (qvsessions) holds the SHA-256 of each session
// id (never the id itself), the user, the stamp of the user row it was made for, the address the
// login came from, and when the session was made and last used; it is created in place on first
// use. A lookup reads the session and its user row in a read-only transaction (so a request
// naming an unknown session writes nothing) and is cached for a short while per instance, so a
// session ended on another instance, or whose user row no longer carries it (a disabled account,
// a password set anew, a user removed, a restore), is refused here too once the cached entry runs
// out. When a session was last used is written at most once a minute per session, in a short
// transaction of its own whose conflicts are let go.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "processor/User.h"

namespace qv::db {
class TAttachment;
class TAttachmentPool;
class TTransaction;
}  // namespace qv::db

namespace qv {

class TSharedSessions {
 public:
  using TPoolSource = std::function<std::shared_ptr<db::TAttachmentPool>()>;
  static constexpr std::chrono::milliseconds kDefaultCacheTime{2000};

  explicit TSharedSessions(TPoolSource pool, std::chrono::milliseconds cacheTime = kDefaultCacheTime);

  // Creates the table when it is missing (idempotent; several instances may race to it).
  void Prepare();
  // Sessions not used for longer than limit end; zero: none.
  void SetIdleLimit(std::chrono::milliseconds limit) { idleLimit_ = limit.count(); }
  // Store and End throw db::TDbError when the database cannot be reached.
  void Store(const TUser& record);
  // The session stored under id (its roles are not kept) while its user row carries it, or null;
  // null at once for an id that is not of the form the service gives out. Throws db::TDbError
  // when the database cannot be read.
  std::shared_ptr<TUser> Find(const std::string& id);
  void End(const std::string& id);
  // Ends every session of the user, tried again while other transactions stand in the way; never
  // throws (the user row check refuses what could not be removed).
  void EndUser(const std::string& userId);
  // Ends every other session of record.UserId and keeps record's under its new stamp; never throws.
  void KeepOnly(const TUser& record);
  void EndAll();
  // Forgets what this instance has cached: every session is read anew at its next lookup.
  void Forget();

  // The SHA-256 of a session id as 64 hexadecimal digits: the key in the table.
  static std::string Hash(const std::string& id);

 private:
  struct TCached {
    std::shared_ptr<TUser> Record;
    std::chrono::steady_clock::time_point Until;
  };
  enum class TAccess { Read, Write, Note };
  // Runs work in a transaction on a leased attachment and commits: a read-only one (Read), one
  // that waits for other writers (Write), or one that waits a second at most (Note). Before a
  // write, creates the table when this instance has not yet seen it. A lost attachment is dropped
  // and the work tried once more; so is a table found missing (a restore of an older backup),
  // after creating it again; a read of a missing table finds nothing.
  void Run(const std::function<void(db::TTransaction&)>& work, TAccess access = TAccess::Write);
  // Run (Write) again while a conflict with another transaction stands in the way, for a while.
  void RunUntilItHolds(const std::function<void(db::TTransaction&)>& work);
  void CreateTable(db::TAttachment& attachment);
  std::shared_ptr<TUser> Lookup(const std::string& hash, const std::string& id);
  void Note(const char* sql, const std::string& hash);
  std::chrono::milliseconds TouchEvery() const;
  void Remember(const std::string& hash, std::shared_ptr<TUser> record);

  TPoolSource pool_;
  std::chrono::milliseconds cacheTime_;
  std::atomic<long long> idleLimit_{0};  // milliseconds
  std::mutex lock_;  // guards cache_ and prepared_
  std::unordered_map<std::string, TCached> cache_;
  bool prepared_ = false;
};

}  // namespace qv
