// The account the service runs as when root starts it (the control layer, the desktop, a shell):
// the owner of its program folder, or, where root owns the folder (as the package lays it out),
// the owner of the folder's quorvane.conf, which setup made as the service's user. The process
// becomes that account for good before it does anything else, keeping only the right to bind
// ports below 1024 until its listening sockets are open. Root's files among those the service
// writes (left by an earlier run as root) are handed to the account first.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace qv::os {

struct TServiceAccount {
  uid_t Uid = 0;
  gid_t Gid = 0;        // the user's own group (from the user database), else the file's group
  std::string Name;     // the user name; empty when the user database does not know the uid
};

// Whether the process runs with root's user id (real or effective).
bool RunningAsRoot();

// The account for a program folder as above; nullopt when root owns both (or neither can be read).
std::optional<TServiceAccount> ServiceAccountOf(const std::filesystem::path& programFolder);

// Gives the entries the service writes (logs/, logs/main.log, database/, its database file,
// backups and their list, engine/) to account where root owns them: never through a link, never a
// file with more than one name. Returns what could not be handed over, one line each.
std::string HandOverFiles(const std::filesystem::path& programFolder, const TServiceAccount& account);

// Becomes account: its supplementary groups (initgroups, or its group alone), its group and its
// user, real, effective and saved, each step checked, and checks that root cannot be regained.
// Keeps the capability to bind ports below 1024, nothing else, until DropBindRight. Call while the
// process has one thread (every thread made later inherits what it has). Throws TSystemError.
void BecomeServiceAccount(const TServiceAccount& account);

// Gives up the bind capability kept by BecomeServiceAccount (permitted and effective); checked.
void DropBindRight();

}  // namespace qv::os
