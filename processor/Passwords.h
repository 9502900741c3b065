// Password storage: passwords are kept as Argon2id hashes (19 MiB, 2 passes, 1 lane) in the
// users.password column. A row from an older installation may still hold the password in the
// clear; it is accepted once and replaced by a hash at that login. At most as many hashes are
// computed at once as the machine has cores, so a burst of logins cannot exhaust memory.
#pragma once
#include <string>

namespace qv {

std::string HashPassword(const std::string& password);
// True when password matches stored (a hash, or a legacy clear-text value).
bool VerifyPassword(const std::string& stored, const std::string& password);
// The stored value is a clear-text password that should be replaced by a hash.
bool IsLegacyPassword(const std::string& stored);
// Spends the time of one verification without a stored hash (unknown user names), so the reply
// time does not tell whether a user name exists.
void SpendVerification(const std::string& password);

}  // namespace qv
