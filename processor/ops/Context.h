// TContext: what an operation gets to work with — the request text, the caller's session data,
// the request's transaction on its borrowed attachment, and where its audit entries go.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "processor/SessionRegistry.h"
#include "processor/audit/HeadJournal.h"
#include "processor/audit/Recorder.h"
#include "processor/db/AttachmentPool.h"
#include "processor/db/Transaction.h"

namespace qv::ops {

struct TContext {
  const std::string& Request;        // the request XML text
  const std::string& SessionUserId;  // the session's user id; empty for "/Login"
  ISessionRegistry* Server;          // where "/Login" registers its session
  const std::string& PeerAddress;    // the client's dotted IPv4 address
  db::TAttachmentPool& Pool;
  db::TTransaction* Transaction;     // the request's one transaction
  // Ends this request's use of the database before the operation ends: rolls the transaction
  // back (nothing may have been written yet) and gives the attachment back. Used by a restore,
  // which must wait for every other request and cannot while holding an attachment itself.
  std::function<void()> ReleaseDatabase;
  // An operation that changes the books records one entry per changed thing here; the frame
  // appends them in the request's transaction (Recorder.h).
  audit::TRecorder* Audit = nullptr;
  // Where the chain's head is written down (main.log); nullptr where there is no service log.
  audit::IHeadJournal* Journal = nullptr;
  // What may happen only once the request's changes have committed (ending a user's sessions,
  // reading the rights anew): the frame runs these in order after the commit, and drops them
  // when the request fails.
  std::vector<std::function<void()>> AfterCommit{};
  // The caller's session record; null for "/Login" and where no server keeps sessions.
  std::shared_ptr<TUser> Session{};

  db::TTransaction& Tr() const { return *Transaction; }
};

// An operation returns its reply text; a failure leaves as an exception and becomes the reply
// of the operation's failure style (see QVProcessor.cpp).
using TOperation = std::string (*)(TContext&);

}  // namespace qv::ops
