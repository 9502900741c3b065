#include "service/Sessions.h"

namespace qv {

void TSessionTable::AddSession(std::shared_ptr<TUser> record) {
  if (!record) return;
  if (shared_) {
    shared_->Store(*record);
    return;
  }
  std::string key = record->SessionId;
  std::lock_guard<std::mutex> hold(SessionLock);
  Sessions.insert_or_assign(std::move(key), Entry(std::move(record)));
}

void TSessionTable::EndUserSessions(const std::string& userId) {
  if (shared_) shared_->EndUser(userId);
  std::lock_guard<std::mutex> hold(SessionLock);
  std::erase_if(Sessions, [&](const auto& entry) {
    const auto* record = std::get_if<std::shared_ptr<TUser>>(&entry.second);
    return record && (*record)->UserId == userId;
  });
}

void TSessionTable::AddUser(const std::string& name, TUserEntry entry) {
  auto shared = std::make_shared<TUserEntry>(std::move(entry));
  std::lock_guard<std::mutex> hold(SessionLock);
  Sessions.insert_or_assign(name, Entry(std::move(shared)));
}

std::shared_ptr<TUser> TSessionTable::FindSession(const std::string& id) const {
  if (shared_) return shared_->Find(id);
  std::lock_guard<std::mutex> hold(SessionLock);
  auto it = Sessions.find(id);
  if (it == Sessions.end()) return nullptr;
  if (auto* record = std::get_if<std::shared_ptr<TUser>>(&it->second)) return *record;
  return nullptr;
}

std::shared_ptr<const TUserEntry> TSessionTable::FindUser(const std::string& name) const {
  std::lock_guard<std::mutex> hold(SessionLock);
  auto it = Sessions.find(name);
  if (it == Sessions.end()) return nullptr;
  if (auto* entry = std::get_if<std::shared_ptr<TUserEntry>>(&it->second)) return *entry;
  return nullptr;
}

std::size_t TSessionTable::Size() const {
  std::lock_guard<std::mutex> hold(SessionLock);
  return Sessions.size();
}

TSessionTable::TReload::TReload(TSessionTable& table) : table_(table), hold_(table.SessionLock) {
  if (table_.shared_) table_.shared_->EndAll();
  table_.Sessions.clear();
}

void TSessionTable::TReload::AddUser(const std::string& name, TUserEntry entry) {
  table_.Sessions.insert_or_assign(name, Entry(std::make_shared<TUserEntry>(std::move(entry))));
}

}  // namespace qv
