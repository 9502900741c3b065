// The narrow door through which the processor reaches the network server's sessions without
// knowing the server: "/Login" registers a new session, "/Logout" ends one, and a change to
// users' rows ends the sessions they no longer carry. TQVServer implements it.
#pragma once
#include <memory>
#include <string>
#include "processor/User.h"

namespace qv {

class ISessionRegistry {
 public:
  virtual ~ISessionRegistry() = default;
  // Stores the record under its SessionId (replacing an entry of the same key), under SessionLock.
  virtual void AddSession(std::shared_ptr<TUser> record) = 0;
  // Removes every session record whose UserId is userId (decimal, as the users table gives it),
  // under SessionLock: the user's next request is not authorised. Never throws: where the
  // removal cannot be made to hold, the user row check refuses the sessions all the same.
  virtual void EndUserSessions(const std::string& userId) = 0;
  // The three below do nothing where no sessions are kept (a processor without a server).
  // Ends the one session stored under sessionId. Throws when it cannot.
  virtual void EndSession(const std::string& /*sessionId*/) {}
  // The session's own user changed its password: every other session of that user ends, and this
  // one goes on under the new stamp (record->UserStamp). Never throws.
  virtual void KeepOnlySession(std::shared_ptr<TUser> /*record*/) {}
  // Users' rows may have changed in any way (a restore): every session is checked against its
  // user's row at its next request.
  virtual void UsersChanged() {}
};

}  // namespace qv
