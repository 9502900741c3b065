// The narrow door through which "/Login" registers a new session with the network server,
// without the processor knowing the server. TQVServer implements it.
#pragma once
#include <memory>
#include "processor/User.h"

namespace qv {

class ISessionRegistry {
 public:
  virtual ~ISessionRegistry() = default;
  // Stores the record under its SessionId (replacing an entry of the same key), under SessionLock.
  virtual void AddSession(std::shared_ptr<TUser> record) = 0;
};

}  // namespace qv
