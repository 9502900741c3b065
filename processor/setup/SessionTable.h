// The table of the sessions a service keeps in a database shared by several instances
// (qvsessions: the SHA-256 of each session id, the user, the address the login came from, when
// the session was made and last used, and the stamp of the user row it was made for). Made where it is missing: by an instance at its first
// use, and by a restore that puts the sessions back into a database from before the table.
#pragma once

namespace qv::db { class TAttachment; }

namespace qv::setup {

inline constexpr const char* kSessionTable = "qvsessions";

// Creates the table, or adds the user stamp column to a table made without it, in transactions
// of their own when they are missing. Several instances may race to it: the loser's creation
// fails and the table is there all the same. Throws db::TDbError when the table or the column is
// still missing afterwards.
void EnsureSessionTable(db::TAttachment& attachment);

}  // namespace qv::setup
