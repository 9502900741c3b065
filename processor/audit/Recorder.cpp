/*
 * Collects one request's entries, resolves the acting user's name on first need, and appends the
 * entries through AppendEntries in the caller's transaction.
 */
#include "processor/audit/Recorder.h"

#include "processor/db/Statement.h"

namespace qv::audit {
namespace {

constexpr const char* kUserName = "select username from users where userid = ?";

}  // namespace

TRecorder::TRecorder(std::string operation, std::string userId, std::string address) {
  actor_.Operation = std::move(operation);
  actor_.UserId = std::move(userId);
  actor_.Address = std::move(address);
}

void TRecorder::Record(std::string_view entity, std::string key, const TChanges& changes) {
  // Drops empty changes here, so callers can record without checking first.
  if (changes.Empty()) return;
  entries_.push_back(TEntryText{std::string(entity), std::move(key), changes.Xml()});
}

const TActor& TRecorder::Actor(db::TTransaction& tr) {
  if (!actor_.UserName) {
    // Queried only once, then cached; a missing user id or an unknown one gives an empty name.
    actor_.UserName = actor_.UserId.empty() ? "" : db::QueryValue(tr, kUserName, {actor_.UserId}).value_or("");
  }
  return actor_;
}

// The user's name comes with the entries' own statement unless it was read already.
void TRecorder::Append(db::TTransaction& tr) {
  if (!entries_.empty()) AppendEntries(tr, actor_, entries_);
}

}  // namespace qv::audit
