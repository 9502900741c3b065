/*
 * Queues, for after commit, a registry call that keeps only the caller's session.
 */
#include "processor/ops/SessionEnds.h"

#include <memory>

#include "processor/SessionUser.h"

namespace qv::ops {

void KeepOnlyCallerAfterCommit(TContext& ctx, const std::string& storedPassword) {
  ISessionRegistry* server = ctx.Server;
  if (!server || !ctx.Session) return;
  // A copy: the queued call owns it, and ctx.Session keeps its stamp.
  auto kept = std::make_shared<TUser>(*ctx.Session);
  kept->UserStamp = UserStamp(storedPassword);
  ctx.AfterCommit.push_back([server, kept] { server->KeepOnlySession(kept); });
}

}  // namespace qv::ops
