// TQVProcessor: turns one authorised request into database work and a reply text.
// One processor per request: it borrows an attachment from the pool, runs the operation named
// by the path in a transaction of its own, writes the audit entries the operation recorded in
// that transaction, commits when the operation completed without a failure and rolls back
// otherwise, so no request leaves half its changes behind and no change goes unrecorded. Before
// the operation runs, the session user's rights to the path are checked (while rights are
// enforced; while they are not, only administrative operations are checked: they are for holders
// of the Administrator role). A refusal, here or in the operation, is answered and recorded in the
// audit trail on its own.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "processor/SessionRegistry.h"
#include "processor/User.h"
#include "processor/audit/HeadJournal.h"
#include "processor/audit/Sealer.h"
#include "processor/db/AttachmentPool.h"
#include "processor/db/Transaction.h"

namespace qv {

namespace governance { class TRefusal; }

class TQVProcessor {
 public:
  // Borrows an attachment; throws (db::TDbError) when the database cannot be opened. journal:
  // where the audit chain's head is written down (the service's main.log), if anywhere; sealer:
  // what chains the audit entries after the commit (without one, the request does).
  explicit TQVProcessor(db::TAttachmentPool& pool, audit::IHeadJournal* journal = nullptr,
                        audit::TSealer* sealer = nullptr);
  ~TQVProcessor();
  TQVProcessor(const TQVProcessor&) = delete;
  TQVProcessor& operator=(const TQVProcessor&) = delete;

  // Runs the operation for path. Returns the reply text, already pure ASCII (every other
  // character as a numeric character reference). A failure of the "unhandled" style, or a
  // refused commit, leaves as an exception: the caller answers 500 with its text.
  std::string Dispatch(const std::string& path, const std::string& requestXml,
                       const std::string& sessionUserId, const std::shared_ptr<TUser>& session,
                       ISessionRegistry* server, const std::string& peerAddress);

  // The audit trail is always kept; only a benchmark that measures what it costs turns it off.
  void SetAuditTrail(bool on) { auditTrail_ = on; }

  // 120 characters of 0-9A-Za-z, each drawn uniformly from a cryptographic source.
  static std::string NewSessionId();

  // The paths of the dispatch table, in its order ("/" is not among them).
  static std::span<const std::string_view> OperationPaths();

 private:
  bool Permitted(std::size_t pathIndex, const std::string& sessionUserId);
  void Begin(const std::function<void()>& start);
  void RecordRefusal(const std::string& path, const std::string& sessionUserId, const std::string& peerAddress,
                     const std::string& requestXml, const governance::TRefusal& refusal);
  void Abandon();  // the attachment's connection is lost: never kept, nor the idle ones
  void RollBackQuietly(std::optional<db::TTransaction>& transaction);
  void Chain();

  db::TAttachmentPool& pool_;
  audit::IHeadJournal* journal_;
  audit::TSealer* sealer_;
  bool auditTrail_ = true;
  db::TLease lease_;
};

}  // namespace qv
