// TAttachmentPool: the open attachments to the accounting database that requests borrow.
// Each request borrows one attachment for its whole life and starts its own transaction on it;
// nothing else carries over between requests. The pool also holds the database gate: every
// lease holds the gate shared; a restore takes it exclusively, which waits for the running
// requests and holds new ones back until the file has been replaced. An idle attachment is lent
// only while the database file is still the one it was opened on: once the file is gone or
// replaced by other means, requests attach anew (and fail while no database is there).
// A database on a server has no file here to watch: its attachments are lent until one is found
// lost (the server went down, or the database was shut down for a restore), and dropped then; a
// database found shut down is not asked again for a second, so that a restore gets its moment.
// Beside the attachments the pool keeps what every request on the database shares, such as a
// cache of settings read from it (Shared).
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <typeindex>
#include <vector>

#include "processor/db/Attachment.h"
#include "processor/db/DbError.h"

namespace qv::db {

class TAttachmentPool;

// Which file a path names: its device and inode.
struct TFileId {
  unsigned long long Device = 0, Inode = 0;
  bool operator==(const TFileId&) const = default;
};

// A borrowed attachment; goes back to the pool (or is dropped when broken) at destruction.
class TLease {
 public:
  TLease(TAttachmentPool& pool, std::unique_ptr<TAttachment> att, std::optional<TFileId> file,
         std::shared_lock<std::shared_mutex> gate);
  TLease(TLease&&) noexcept = default;
  TLease& operator=(TLease&& other) noexcept;  // releases this lease first
  ~TLease();
  TAttachment& operator*() { return *att_; }
  TAttachment* operator->() { return att_.get(); }
  void MarkBroken() { broken_ = true; }
  // Gives the attachment back and leaves the gate now (a restore running inside a request).
  void Release();
  // The database file the attachment was opened on, when known: a file put in place of another
  // (a restore) has another identity.
  const std::optional<TFileId>& File() const { return file_; }
  // Whether the database is on a server, where other processes may change it at any time.
  bool OnServer() const;

 private:
  TAttachmentPool* pool_;
  std::unique_ptr<TAttachment> att_;
  std::optional<TFileId> file_;  // the file the attachment was opened on, when known
  std::shared_lock<std::shared_mutex> gate_;
  bool broken_ = false;
};

class TAttachmentPool {
 public:
  // keepOpen: how many idle attachments are kept; 0 means attach and detach per request.
  TAttachmentPool(std::filesystem::path databaseFile, std::size_t keepOpen);
  TAttachmentPool(TDatabaseAddress address, std::size_t keepOpen);
  ~TAttachmentPool();

  // The embedded database file; in server mode the file that would be there, whose folder holds
  // the backups.
  const std::filesystem::path& DatabaseFile() const { return address_.File; }
  const TDatabaseAddress& Address() const { return address_; }
  // Whether there is a database to attach to: the file exists, or (server mode) the server is
  // asked on each attach.
  bool DatabaseThere() const;

  // Borrows an open attachment, attaching a new one when none is idle. Throws TDbError when the
  // database cannot be opened.
  TLease Acquire();

  // Exclusive access to the database file: waits until every lease has ended, detaches every
  // idle attachment, and holds new Acquire calls back until the returned lock is released.
  std::unique_lock<std::shared_mutex> LockExclusive();

  // Detaches every idle attachment (their connections are lost); the next requests attach anew.
  void DropIdle();

  // Attachments borrowed now (leases not yet given back).
  std::size_t Leased() const { return leased_.load(std::memory_order_relaxed); }

  // The one object of type T that the requests on this database share, made (default
  // constructed) on first use and kept as long as the pool.
  template <typename T>
  T& Shared() {
    std::lock_guard<std::mutex> lock(sharedLock_);
    std::shared_ptr<void>& slot = shared_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

 private:
  friend class TLease;
  struct TIdle {
    std::unique_ptr<TAttachment> Att;
    TFileId File;
  };
  void Return(std::unique_ptr<TAttachment> att, std::optional<TFileId> file, bool broken);

  std::optional<TFileId> CurrentFile() const;
  TAttachment Attach();

  static constexpr std::chrono::seconds kShutDownPause{1};

  TDatabaseAddress address_;
  std::size_t keepOpen_;
  std::mutex turnstile_;  // taken before gate_: a waiting exclusive lock holds it
  std::shared_mutex gate_;
  std::mutex idleLock_;
  std::vector<TIdle> idle_;
  std::atomic<std::size_t> leased_{0};
  std::mutex pauseLock_;
  std::optional<TDbError> shutDown_;  // the refusal of the last attach, while it is recent
  std::chrono::steady_clock::time_point shutDownUntil_;
  std::mutex sharedLock_;
  std::map<std::type_index, std::shared_ptr<void>> shared_;
};

}  // namespace qv::db
