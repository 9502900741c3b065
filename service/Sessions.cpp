/*
 * Session operations go to the shared store once Share has run and to the local map otherwise,
 * while users-file entries always stay local. A lookup refreshes LastUsed and drops a session that
 * has been idle too long. Holds checks a live session against its user row again when the
 * generation that UsersChanged advances has moved on, or when kRecheckTime has passed.
 */
#include "service/Sessions.h"

namespace qv {

// An idle limit set before Share reaches the shared store here. The lock guards the read of
// idleLimit_.
void TSessionTable::Share(std::unique_ptr<TSharedSessions> shared) {
  shared_ = std::move(shared);
  std::lock_guard<std::mutex> hold(SessionLock);
  shared_->SetIdleLimit(idleLimit_);
}

void TSessionTable::SetIdleLimit(std::chrono::milliseconds limit) {
  // A negative limit is stored as zero, which Idle treats as no expiry.
  if (limit.count() < 0) limit = std::chrono::milliseconds(0);
  if (shared_) shared_->SetIdleLimit(limit);
  std::lock_guard<std::mutex> hold(SessionLock);
  idleLimit_ = limit;
}

void TSessionTable::AddSession(std::shared_ptr<TUser> record) {
  if (!record) return;
  if (shared_) {
    shared_->Store(*record);
    return;
  }
  std::string key = record->SessionId;
  std::lock_guard<std::mutex> hold(SessionLock);
  // This replaces any entry under the key, even a users-file entry. A new TLive has
  // CheckedGeneration 0, while generation_ starts at 1, so Holds checks it at its first use.
  Sessions.insert_or_assign(std::move(key), Entry(TLive{std::move(record)}));
}

void TSessionTable::EndUserSessions(const std::string& userId) {
  if (shared_) shared_->EndUser(userId);
  std::lock_guard<std::mutex> hold(SessionLock);
  // Only session records are matched; users-file entries are left alone.
  std::erase_if(Sessions, [&](const auto& entry) {
    const auto* live = std::get_if<TLive>(&entry.second);
    return live && live->Record->UserId == userId;
  });
}

void TSessionTable::EndSession(const std::string& id) {
  if (shared_) shared_->End(id);
  std::lock_guard<std::mutex> hold(SessionLock);
  auto it = Sessions.find(id);
  // A key that holds a users-file entry is not removed.
  if (it != Sessions.end() && std::holds_alternative<TLive>(it->second)) Sessions.erase(it);
}

void TSessionTable::KeepOnlySession(std::shared_ptr<TUser> record) {
  if (!record) return;
  if (shared_) {
    shared_->KeepOnly(*record);
    return;
  }
  std::lock_guard<std::mutex> hold(SessionLock);
  std::erase_if(Sessions, [&](const auto& entry) {
    const auto* live = std::get_if<TLive>(&entry.second);
    // This drops the user's other sessions and keeps the one stored under record's own id.
    return live && live->Record->UserId == record->UserId && entry.first != record->SessionId;
  });
  auto it = Sessions.find(record->SessionId);
  // When no session is stored under record's id, nothing is added.
  if (it != Sessions.end() && std::holds_alternative<TLive>(it->second)) it->second = TLive{std::move(record)};
}

void TSessionTable::UsersChanged() {
  if (shared_) shared_->Forget();
  std::lock_guard<std::mutex> hold(SessionLock);
  // Every TLive with an older CheckedGeneration now misses the fast path in Holds.
  ++generation_;
}

void TSessionTable::AddUser(const std::string& name, TUserEntry entry) {
  auto shared = std::make_shared<TUserEntry>(std::move(entry));
  std::lock_guard<std::mutex> hold(SessionLock);
  Sessions.insert_or_assign(name, Entry(std::move(shared)));
}

bool TSessionTable::Idle(const TLive& live, TClock::time_point now) const {
  // Zero means no expiry. With a 30-minute limit, a session last used 31 minutes ago is idle.
  return idleLimit_.count() > 0 && now - live.LastUsed > idleLimit_;
}

std::shared_ptr<TUser> TSessionTable::FindSession(const std::string& id) const {
  if (shared_) return shared_->Find(id);
  const TClock::time_point now = TClock::now();
  std::lock_guard<std::mutex> hold(SessionLock);
  auto it = Sessions.find(id);
  if (it == Sessions.end()) return nullptr;
  auto* live = std::get_if<TLive>(&it->second);
  if (!live) return nullptr;
  // A lookup erases an idle session, which is why Sessions is mutable. A session that is found
  // gets LastUsed refreshed, so idleness counts from the last lookup.
  if (Idle(*live, now)) {
    Sessions.erase(it);
    return nullptr;
  }
  live->LastUsed = now;
  return live->Record;
}

// The user row is read outside SessionLock. What it says holds as of the generation read before
// it: a change to users that this service makes advances the generation once it has committed,
// so a read that might have missed it is made again at the next request.
bool TSessionTable::Holds(const TUser& record) const {
  if (shared_ || !check_ || !checking_.load()) return true;
  std::shared_ptr<TUser> current;
  std::uint64_t generation = 0;
  const TClock::time_point now = TClock::now();
  {
    std::lock_guard<std::mutex> hold(SessionLock);
    auto it = Sessions.find(record.SessionId);
    auto* live = it == Sessions.end() ? nullptr : std::get_if<TLive>(&it->second);
    if (!live) return false;
    // This is the fast path: the session was checked in this generation and less than kRecheckTime
    // ago.
    if (live->CheckedGeneration == generation_ && now - live->CheckedAt < kRecheckTime) return true;
    current = live->Record;
    generation = generation_;
  }
  // If check_ throws, the exception propagates and the entry is left unchanged.
  const bool holds = check_(*current);
  std::lock_guard<std::mutex> hold(SessionLock);
  auto it = Sessions.find(record.SessionId);
  auto* live = it == Sessions.end() ? nullptr : std::get_if<TLive>(&it->second);
  if (!live) return false;                        // ended meanwhile
  if (live->Record != current) return holds;      // replaced meanwhile: checked at its next request
  if (!holds) {
    Sessions.erase(it);
    return false;
  }
  live->CheckedGeneration = generation;
  live->CheckedAt = now;
  return true;
}

std::shared_ptr<const TUserEntry> TSessionTable::FindUser(const std::string& name) const {
  std::lock_guard<std::mutex> hold(SessionLock);
  auto it = Sessions.find(name);
  if (it == Sessions.end()) return nullptr;
  // A key that holds a session record yields null.
  if (auto* entry = std::get_if<std::shared_ptr<TUserEntry>>(&it->second)) return *entry;
  return nullptr;
}

std::size_t TSessionTable::Size() const {
  std::lock_guard<std::mutex> hold(SessionLock);
  return Sessions.size();
}

// hold_ is initialized after table_, so SessionLock is locked before the body runs. If EndAll
// throws, the destructor of hold_ releases the lock and the table is left untouched.
TSessionTable::TReload::TReload(TSessionTable& table) : table_(table), hold_(table.SessionLock) {
  if (table_.shared_) table_.shared_->EndAll();
  // Local session records are cleared along with the users-file entries.
  table_.Sessions.clear();
}

void TSessionTable::TReload::AddUser(const std::string& name, TUserEntry entry) {
  // SessionLock is already held through hold_. Taking the non-recursive std::mutex again here
  // would deadlock.
  table_.Sessions.insert_or_assign(name, Entry(std::make_shared<TUserEntry>(std::move(entry))));
}

}  // namespace qv
