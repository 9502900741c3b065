// The session table: a sorted map from text key to a shared entry, guarded by SessionLock.
// Two kinds of entries share it: session records (TUser, keyed by session id, made by "/Login")
// and users-file entries (TUserEntry, keyed by user name, loaded from users.xml). Only session
// records admit requests. Entries are shared (std::shared_ptr), so a record that a request is
// using stays alive after the table drops it.
//
// A session lives only while its user row carries it (SessionUser.h): with a user check given,
// Holds looks at the row again when users changed in this service since the last look, and at
// least every RecheckTime, and drops the session the row no longer carries. With an idle limit,
// a session not looked up for longer than that ends.
//
// In server mode the session records are kept in the database instead (TSharedSessions, given
// by Share), where every service instance on that database finds them; the users-file entries
// stay here.
//
// Lock order: SessionLock before LogLock. SessionLock is held only for the table operation itself,
// except during a users reload, which holds it from the clearing to the end of the load. The user
// check runs outside it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
  using TClock = std::chrono::steady_clock;
  // Whether the user row still carries the session; throws when the database cannot tell.
  using TUserCheck = std::function<bool(const TUser&)>;
  static constexpr std::chrono::milliseconds kRecheckTime = TSharedSessions::kDefaultCacheTime;

  // Server mode: the session records from now on in the database. Before the first request.
  void Share(std::unique_ptr<TSharedSessions> shared);
  bool Shared() const { return shared_ != nullptr; }
  // The check of a session against its user row; without one (a table of its own in a test, or
  // a benchmark's comparison) sessions are not checked. Before the first request.
  void CheckUsersWith(TUserCheck check) { check_ = std::move(check); }
  // Sessions idle for longer than limit end; zero: sessions do not expire. At any time.
  void SetIdleLimit(std::chrono::milliseconds limit);

  // Stores the record under its SessionId, replacing an entry of the same key.
  void AddSession(std::shared_ptr<TUser> record);
  // Removes every session record of the user (TUser::UserId equal to userId). Never throws.
  void EndUserSessions(const std::string& userId);
  // Removes the session record stored under id. Throws db::TDbError when the shared table cannot
  // be changed.
  void EndSession(const std::string& id);
  // Removes every other session record of record->UserId and goes on with record (its new stamp)
  // under its id. Never throws.
  void KeepOnlySession(std::shared_ptr<TUser> record);
  // Users' rows may have changed in any way: every session is checked at its next lookup.
  void UsersChanged();
  // Stores a users-file entry under the user name, replacing an entry of the same key.
  void AddUser(const std::string& name, TUserEntry entry);

  // The session record stored under id, unless it has been idle too long; null when there is
  // none or the key holds a users-file entry. Never adds an entry, never reads the database
  // itself (the shared table of server mode reads its own, with the user row check).
  std::shared_ptr<TUser> FindSession(const std::string& id) const;
  // Whether the user row still carries the session of record, as the user check says when it
  // is due (not within RecheckTime of the last one, or users changed since); a session it no
  // longer carries is removed. Reads the database: not on a network thread. Throws when the
  // user row cannot be read. Always true in server mode, where FindSession checked.
  bool Holds(const TUser& record) const;
  // A benchmark's comparison only: the user check off (false) or on (true, as at first).
  void CheckUsers(bool on) { checking_ = on; }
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
  // A session record and what this table knows of it.
  struct TLive {
    std::shared_ptr<TUser> Record;
    std::uint64_t CheckedGeneration = 0;
    TClock::time_point CheckedAt{};  // meaningless while CheckedGeneration is 0 (never checked)
    TClock::time_point LastUsed = TClock::now();
  };
  using Entry = std::variant<TLive, std::shared_ptr<TUserEntry>>;

  bool Idle(const TLive& live, TClock::time_point now) const;

  mutable std::mutex SessionLock;
  mutable std::map<std::string, Entry> Sessions;
  std::uint64_t generation_ = 1;  // advanced by UsersChanged; under SessionLock
  std::chrono::milliseconds idleLimit_{0};  // under SessionLock
  TUserCheck check_;
  std::atomic<bool> checking_{true};
  std::unique_ptr<TSharedSessions> shared_;
};

}  // namespace qv
