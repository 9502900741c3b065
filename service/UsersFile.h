// The users file, users.xml in the program folder: one child of the document element per user,
// each with status, username, password, homedir and an optional bandwidth. Only users whose status
// is exactly "1" are loaded; they become TUserEntry entries of the session table. A user without a
// user name is skipped (there is nothing to key it by); a missing password or homedir reads as
// empty, a missing or empty bandwidth as "0".
#pragma once
#include <filesystem>
#include <functional>
#include <string>

#include "service/Sessions.h"

namespace qv {

using TStoreUser = std::function<void(const std::string& name, TUserEntry entry)>;
using TLogLine = std::function<void(const std::string& message)>;

// Reads file and hands every active user to store, in document order, then logs
// "Users loaded from xml file". A missing file does nothing and logs nothing. A file that is not
// well-formed XML throws std::runtime_error with the parser's text before anything is stored.
void LoadUsers(const std::filesystem::path& file, const TStoreUser& store, const TLogLine& log);

}  // namespace qv
