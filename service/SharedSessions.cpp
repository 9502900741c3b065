#include "service/SharedSessions.h"

#include <stdexcept>

#include "processor/Digest.h"
#include "processor/db/AttachmentPool.h"
#include "processor/db/DbError.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/setup/SessionTable.h"

namespace qv {
namespace {

constexpr const char* kInsert =
    "update or insert into qvsessions (sessionhash, userid, peeraddress, createdat, lastusedat) "
    "values (?, ?, ?, current_timestamp, current_timestamp) matching (sessionhash)";
constexpr const char* kFind = "select userid, peeraddress from qvsessions where sessionhash = ?";
constexpr const char* kTouch = "update qvsessions set lastusedat = current_timestamp where sessionhash = ?";
constexpr const char* kEndUser = "delete from qvsessions where userid = ?";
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
void TSharedSessions::Run(const std::function<void(db::TTransaction&)>& work) {
  std::shared_ptr<db::TAttachmentPool> pool = pool_();
  bool reattached = false, recreated = false;
  for (;;) {
    db::TLease lease = pool->Acquire();
    try {
      CreateTable(*lease);
      db::TTransaction tr(*lease);
      work(tr);
      tr.Commit();
      return;
    } catch (const db::TDbError& e) {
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

void TSharedSessions::Store(const TUser& record) {
  const std::string hash = Hash(record.SessionId);
  Run([&](db::TTransaction& tr) {
    db::TStatement(tr, kInsert).Execute({hash, record.UserId, record.PeerAddress});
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

std::shared_ptr<TUser> TSharedSessions::Lookup(const std::string& hash, const std::string& id) {
  std::shared_ptr<TUser> record;
  Run([&](db::TTransaction& tr) {
    record.reset();
    db::TStatement find(tr, kFind);
    find.Open({hash});
    if (!find.Fetch()) return;
    record = std::make_shared<TUser>();
    record->UserId = find.Text(0);
    record->PeerAddress = find.Text(1);
    record->SessionId = id;
    find.Close();
    Touch(tr, hash);
  });
  return record;
}

// Notes when a session was last looked up. Only a note: when another instance touches the same
// session at this moment, its update wins and this one is let go (the statement's failure leaves
// the transaction usable), so a request is never refused over it.
void TSharedSessions::Touch(db::TTransaction& tr, const std::string& hash) {
  try {
    db::TStatement(tr, kTouch).Execute({hash});
  } catch (const db::TDbError& e) {
    if (e.IsConnectionLost()) throw;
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

void TSharedSessions::EndUser(const std::string& userId) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    std::erase_if(cache_, [&](const auto& entry) { return entry.second.Record->UserId == userId; });
  }
  Run([&](db::TTransaction& tr) { db::TStatement(tr, kEndUser).Execute({userId}); });
}

void TSharedSessions::EndAll() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    cache_.clear();
  }
  Run([](db::TTransaction& tr) { db::TStatement(tr, kEndAll).Execute(); });
}

}  // namespace qv
