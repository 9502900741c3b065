// What a change to a user row does to the sessions made for it, once the change has committed.
#pragma once
#include <string>

#include "processor/ops/Context.h"

namespace qv::ops {

// The caller set its own password (stored as storedPassword): its other sessions end, and the
// session it changed it in goes on under the new password.
void KeepOnlyCallerAfterCommit(TContext& ctx, const std::string& storedPassword);

}  // namespace qv::ops
