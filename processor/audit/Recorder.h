// TRecorder: the audit entries of one request. An operation that changes the books records one
// entry per changed thing while it works; the processor frame writes them in the request's own
// transaction once the operation has completed and commits them together with the change, so
// both take effect or neither does, and then has them chained (AuditChain.h). A failed or
// refused request records nothing that survives: its transaction is rolled back, entries and all.
//
//   audit::TChanges changes;
//   changes.Changed("isenabled", before, after);
//   ctx.Audit->Record("user", userId, changes);   // nothing is recorded when changes is empty
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "processor/audit/AuditChain.h"
#include "processor/audit/Changes.h"

namespace qv::audit {

class TRecorder {
 public:
  // operation: the request path; userId: the session's user (empty for none); address: the client's.
  TRecorder(std::string operation, std::string userId, std::string address);

  // One changed thing: entity kind, key and what changed. Nothing when changes is empty.
  void Record(std::string_view entity, std::string key, const TChanges& changes);
  const std::vector<TEntryText>& Entries() const { return entries_; }

  // Who makes the changes; the user's name is read from tr by the user id, once.
  const TActor& Actor(db::TTransaction& tr);

  // Writes the recorded entries inside tr (nothing when there are none).
  void Append(db::TTransaction& tr);

 private:
  TActor actor_;
  std::vector<TEntryText> entries_;
};

}  // namespace qv::audit
