// TSharedSessions: the sessions of a service whose database is on a Firebird server, kept in that
// database, so that a session made by "/Login" on one service instance is admitted by every other
// instance attached to the same database. The table (qvsessions) holds the SHA-256 of each session
// id (never the id itself), the user, the address the login came from, and when the session was
// made and last looked up; it is created in place on first use. Lookups are cached for a short
// while per instance, so a session ended on another instance (a users reload, a disabled account)
// is refused here too once the cached entry runs out.
#pragma once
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
  // Each throws db::TDbError when the database cannot be reached.
  void Store(const TUser& record);
  // The session stored under id (its roles are not kept), or null; null at once for an id that is
  // not of the form the service gives out.
  std::shared_ptr<TUser> Find(const std::string& id);
  void EndUser(const std::string& userId);
  void EndAll();

  // The SHA-256 of a session id as 64 hexadecimal digits: the key in the table.
  static std::string Hash(const std::string& id);

 private:
  struct TCached {
    std::shared_ptr<TUser> Record;
    std::chrono::steady_clock::time_point Until;
  };
  // Runs work in a transaction on a leased attachment and commits; creates the table first when
  // this instance has not yet seen it. A lost attachment is dropped and the work tried once more.
  void Run(const std::function<void(db::TTransaction&)>& work);
  void CreateTable(db::TAttachment& attachment);
  std::shared_ptr<TUser> Lookup(const std::string& hash, const std::string& id);
  static void Touch(db::TTransaction& tr, const std::string& hash);
  void Remember(const std::string& hash, std::shared_ptr<TUser> record);

  TPoolSource pool_;
  std::chrono::milliseconds cacheTime_;
  std::mutex lock_;  // guards cache_ and prepared_
  std::unordered_map<std::string, TCached> cache_;
  bool prepared_ = false;
};

}  // namespace qv
