#include "service/SharedSessions.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <thread>

#include "processor/Digest.h"
#include "processor/SessionUser.h"
#include "processor/db/AttachmentPool.h"
#include "processor/db/DbError.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/setup/SessionTable.h"

namespace qv {
namespace {

constexpr const char* kInsert =
    "update or insert into qvsessions (sessionhash, userid, peeraddress, createdat, lastusedat, userstamp) "
    "values (?, ?, ?, current_timestamp, current_timestamp, ?) matching (sessionhash)";
// The session, and how long ago it was last used, in milliseconds by the database's clock (the
// one clock all instances share).
constexpr const char* kFind =
    "select userid, peeraddress, userstamp, datediff(millisecond, lastusedat, current_timestamp) "
    "from qvsessions where sessionhash = ?";
constexpr const char* kTouch = "update qvsessions set lastusedat = current_timestamp where sessionhash = ?";
constexpr const char* kEnd = "delete from qvsessions where sessionhash = ?";
constexpr const char* kEndUser = "delete from qvsessions where userid = ?";
constexpr const char* kEndOthers = "delete from qvsessions where userid = ? and sessionhash <> ?";
constexpr const char* kRestamp = "update qvsessions set userstamp = ? where sessionhash = ?";
constexpr const char* kEndAll = "delete from qvsessions";

// A session id is 120 letters and digits (TQVProcessor::NewSessionId); anything else is refused
// without a look into the database.
constexpr std::size_t kSessionIdLength = 120;

bool CouldBeSessionId(const std::string& id) {
  if (id.size() != kSessionIdLength) return false;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// Entries kept per instance before the expired ones are swept out.
constexpr std::size_t kCacheSweepAt = 10000;

// When a session was last used is written at most this often (less often than the idle limit
// could tell apart).
constexpr std::chrono::milliseconds kTouchEvery = std::chrono::minutes(1);

// A change that another transaction stands in the way of is tried again this often, this long apart.
constexpr int kAttempts = 50;
constexpr auto kAttemptPause = std::chrono::milliseconds(20);

bool InTheWay(const db::TDbError& e) { return e.IsUpdateConflict() || e.IsLockTimeout(); }

long long Milliseconds(const std::string& text) {
  long long value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

TSharedSessions::TSharedSessions(TPoolSource pool, std::chrono::milliseconds cacheTime)
    : pool_(std::move(pool)), cacheTime_(cacheTime) {}

std::string TSharedSessions::Hash(const std::string& id) { return Sha256Hex(id); }

void TSharedSessions::CreateTable(db::TAttachment& attachment) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (prepared_) return;
  }
  setup::EnsureSessionTable(attachment);
  std::lock_guard<std::mutex> hold(lock_);
  prepared_ = true;
}

void TSharedSessions::Prepare() {
  Run([](db::TTransaction&) {});
}

// Two things are tried once more: a lost attachment (an idle one cut off since its last use, when
// the server restarted or the database was shut down for a restore) anew, and a missing table
// (a restore brought back a database made before it) after creating it again.
void TSharedSessions::Run(const std::function<void(db::TTransaction&)>& work, TAccess access) {
  std::shared_ptr<db::TAttachmentPool> pool = pool_();
  bool reattached = false, recreated = false;
  for (;;) {
    db::TLease lease = pool->Acquire();
    try {
      if (access != TAccess::Read) CreateTable(*lease);
      std::optional<db::TTransaction> tr;
      if (access == TAccess::Read) {
        tr.emplace(*lease, true);
      } else if (access == TAccess::Note) {
        tr.emplace(*lease, db::TLockTimeout{1});
      } else {
        tr.emplace(*lease);
      }
      work(*tr);
      tr->Commit();
      return;
    } catch (const db::TDbError& e) {
      if (e.IsTableUnknown() && access == TAccess::Read) return;  // no table, no session
      if (e.IsTableUnknown() && !recreated) {
        recreated = true;
        std::lock_guard<std::mutex> hold(lock_);
        prepared_ = false;
        continue;
      }
      if (!e.IsConnectionLost() || reattached) throw;
      reattached = true;
      lease.MarkBroken();
      pool->DropIdle();
    }
  }
}

void TSharedSessions::RunUntilItHolds(const std::function<void(db::TTransaction&)>& work) {
  for (int attempt = 1;; ++attempt) {
    try {
      Run(work);
      return;
    } catch (const db::TDbError& e) {
      if (!InTheWay(e) || attempt >= kAttempts) throw;
    }
    std::this_thread::sleep_for(kAttemptPause);
  }
}

void TSharedSessions::Store(const TUser& record) {
  const std::string hash = Hash(record.SessionId);
  RunUntilItHolds([&](db::TTransaction& tr) {
    db::TStatement(tr, kInsert).Execute({hash, record.UserId, record.PeerAddress, record.UserStamp});
  });
  auto cached = std::make_shared<TUser>(record);
  Remember(hash, std::move(cached));
}

std::shared_ptr<TUser> TSharedSessions::Find(const std::string& id) {
  if (!CouldBeSessionId(id)) return nullptr;
  const std::string hash = Hash(id);
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = cache_.find(hash);
    if (it != cache_.end() && std::chrono::steady_clock::now() < it->second.Until) return it->second.Record;
  }
  std::shared_ptr<TUser> record = Lookup(hash, id);
  Remember(hash, record);
  return record;
}

std::chrono::milliseconds TSharedSessions::TouchEvery() const {
  const std::chrono::milliseconds limit(idleLimit_.load());
  return limit.count() > 0 ? std::min(kTouchEvery, limit / 4) : kTouchEvery;
}

// Read only: an unknown id writes nothing. A session whose user row no longer carries it, or that
// was idle too long, is refused and then removed; one in use has its last use noted now and then.
std::shared_ptr<TUser> TSharedSessions::Lookup(const std::string& hash, const std::string& id) {
  std::shared_ptr<TUser> record;
  bool ended = false;
  long long idleMs = 0;
  Run(
      [&](db::TTransaction& tr) {
        record.reset();
        ended = false;
        db::TStatement find(tr, kFind);
        find.Open({hash});
        if (!find.Fetch()) return;
        auto found = std::make_shared<TUser>();
        found->UserId = find.Text(0);
        found->PeerAddress = find.Text(1);
        found->UserStamp = find.Text(2);
        found->SessionId = id;
        idleMs = Milliseconds(find.Text(3));
        find.Close();
        const long long limit = idleLimit_.load();
        ended = (limit > 0 && idleMs > limit) || !SessionUserHolds(tr, found->UserId, found->UserStamp);
        if (!ended) record = std::move(found);
      },
      TAccess::Read);
  if (ended) Note(kEnd, hash);
  if (record && std::chrono::milliseconds(idleMs) >= TouchEvery()) Note(kTouch, hash);
  return record;
}

// A note beside a lookup: when another transaction stands in the way, or the database cannot be
// reached, it is let go; a request is never refused or delayed over it for more than a second.
void TSharedSessions::Note(const char* sql, const std::string& hash) {
  try {
    Run([&](db::TTransaction& tr) { db::TStatement(tr, sql).Execute({hash}); }, TAccess::Note);
  } catch (const std::exception&) {
  }
}

// A session found is kept for the cache time; one not found is forgotten here at once.
void TSharedSessions::Remember(const std::string& hash, std::shared_ptr<TUser> record) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> hold(lock_);
  if (!record) {
    cache_.erase(hash);
    return;
  }
  if (cache_.size() >= kCacheSweepAt) std::erase_if(cache_, [&](const auto& entry) { return entry.second.Until <= now; });
  cache_.insert_or_assign(hash, TCached{std::move(record), now + cacheTime_});
}

void TSharedSessions::End(const std::string& id) {
  const std::string hash = Hash(id);
  {
    std::lock_guard<std::mutex> hold(lock_);
    cache_.erase(hash);
  }
  RunUntilItHolds([&](db::TTransaction& tr) { db::TStatement(tr, kEnd).Execute({hash}); });
}

void TSharedSessions::EndUser(const std::string& userId) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    std::erase_if(cache_, [&](const auto& entry) { return entry.second.Record->UserId == userId; });
  }
  try {
    RunUntilItHolds([&](db::TTransaction& tr) { db::TStatement(tr, kEndUser).Execute({userId}); });
  } catch (const std::exception&) {
  }
}

void TSharedSessions::KeepOnly(const TUser& record) {
  const std::string hash = Hash(record.SessionId);
  {
    std::lock_guard<std::mutex> hold(lock_);
    std::erase_if(cache_, [&](const auto& entry) { return entry.second.Record->UserId == record.UserId; });
  }
  try {
    RunUntilItHolds([&](db::TTransaction& tr) {
      db::TStatement(tr, kEndOthers).Execute({record.UserId, hash});
      db::TStatement(tr, kRestamp).Execute({record.UserStamp, hash});
    });
  } catch (const std::exception&) {
  }
}

void TSharedSessions::EndAll() {
  Forget();
  Run([](db::TTransaction& tr) { db::TStatement(tr, kEndAll).Execute(); });
}

void TSharedSessions::Forget() {
  std::lock_guard<std::mutex> hold(lock_);
  cache_.clear();
}

}  // namespace qv
