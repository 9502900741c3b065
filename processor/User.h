// TUser: the session record of one login. Created by "/Login", kept in the server's session
// table under its session id and shared (std::shared_ptr) with the requests that use it, so a
// record in use outlives its removal from the table.
#pragma once
#include <string>
#include <vector>

namespace qv {

struct TUser {
  std::string PeerAddress;         // dotted IPv4 address the login came from
  std::string UserId;              // users.userid in decimal
  std::string SessionId;           // 120 characters; the key in the session table
  std::vector<std::string> Roles;  // role names, in the order the role query returned them
  std::string UserStamp;           // the stamp of the user row it was made for (SessionUser.h)
};

}  // namespace qv
