// The user row a session belongs to. A session lives only while that row does: the same user id,
// enabled, and holding the stored password the session was made under. The session keeps a stamp
// of that stored password (its hash carries a random salt, so a row made anew for a reused id, or
// a password set anew, never gives the same stamp), never the password itself.
#pragma once
#include <string>

namespace qv::db { class TTransaction; }

namespace qv {

// The stamp of a users row's stored password (the password column as it is stored).
std::string UserStamp(const std::string& storedPassword);

// Whether the users row of userId still carries the session: it exists, is enabled and its stored
// password gives stamp. One indexed read in tr.
bool SessionUserHolds(db::TTransaction& tr, const std::string& userId, const std::string& stamp);

}  // namespace qv
