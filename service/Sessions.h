// The session table: a sorted map from text key to a shared entry, guarded by SessionLock.
// Two kinds of entries share it: session records (TUser, keyed by session id, made by "/Login")
// and users-file entries (TUserEntry, keyed by user name, loaded from users.xml). Only session
// records admit requests. Entries are shared (std::shared_ptr), so a record that a request is
// using stays alive after the table drops it.
//
// In server mode the session records are kept in the database instead (TSharedSessions, given
// by Share), where every service instance on that database finds them; the users-file entries
// stay here.
//
// Lock order: SessionLock before LogLock. SessionLock is held only for the table operation itself,
// except during a users reload, which holds it from the clearing to the end of the load.
#pragma once
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "processor/User.h"
#include "service/SharedSessions.h"

namespace qv {

// One active user of users.xml. Loaded and kept; nothing in the service acts on it.
struct TUserEntry {
  std::string Password;
  std::string HomeDir;
  std::string Bandwidth = "0";
};

class TSessionTable {
 public:
  using Entry = std::variant<std::shared_ptr<TUser>, std::shared_ptr<TUserEntry>>;

  // Server mode: the session records from now on in the database. Before the first request.
  void Share(std::unique_ptr<TSharedSessions> shared) { shared_ = std::move(shared); }
  bool Shared() const { return shared_ != nullptr; }

  // Stores the record under its SessionId, replacing an entry of the same key.
  void AddSession(std::shared_ptr<TUser> record);
  // Removes every session record of the user (TUser::UserId equal to userId).
  void EndUserSessions(const std::string& userId);
  // Stores a users-file entry under the user name, replacing an entry of the same key.
  void AddUser(const std::string& name, TUserEntry entry);

  // The session record stored under id; null when there is none or the key holds a users-file
  // entry. Never adds an entry.
  std::shared_ptr<TUser> FindSession(const std::string& id) const;
  // The users-file entry stored under name, or null.
  std::shared_ptr<const TUserEntry> FindUser(const std::string& name) const;
  std::size_t Size() const;

  // A users reload: holds SessionLock from construction to destruction, empties the table at
  // construction (in server mode it ends every session in the database first, and throws
  // db::TDbError, leaving everything as it was, when that fails), and inserts users-file entries
  // without taking the lock again.
  class TReload {
   public:
    explicit TReload(TSessionTable& table);
    void AddUser(const std::string& name, TUserEntry entry);

   private:
    TSessionTable& table_;
    std::unique_lock<std::mutex> hold_;
  };

 private:
  mutable std::mutex SessionLock;
  std::map<std::string, Entry> Sessions;
  std::unique_ptr<TSharedSessions> shared_;
};

}  // namespace qv
