// The narrow door through which the processor reaches the network server's sessions without
// knowing the server: "/Login" registers a new session, and shutting an account ends the
// account's sessions. TQVServer implements it.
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
  // under SessionLock: the user's next request is not authorised.
  virtual void EndUserSessions(const std::string& userId) = 0;
};

}  // namespace qv
