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
  if (changes.Empty()) return;
  entries_.push_back(TEntryText{std::string(entity), std::move(key), changes.Xml()});
}

const TActor& TRecorder::Actor(db::TTransaction& tr) {
  if (!named_ && !actor_.UserId.empty()) actor_.UserName = db::QueryValue(tr, kUserName, {actor_.UserId}).value_or("");
  named_ = true;
  return actor_;
}

void TRecorder::Append(db::TTransaction& tr) {
  if (!entries_.empty()) AppendEntries(tr, Actor(tr), entries_);
}

}  // namespace qv::audit
