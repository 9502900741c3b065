// Password storage: passwords are kept as Argon2id hashes (19 MiB, 2 passes, 1 lane) in the
// users.password column. A row from an older installation may still hold the password in the
// clear; it is accepted once and replaced by a hash at that login. Clear-text values are compared
// through a keyed hash, so the time of a comparison tells nothing about the stored value (not its
// length, not where it differs). At most as many hashes are computed at once as the machine has
// cores, so a burst of logins cannot exhaust memory.
#pragma once
#include <cstdint>
#include <string>

namespace qv {

std::string HashPassword(const std::string& password);
// The stored value is a clear-text password that should be replaced by a hash.
bool IsLegacyPassword(const std::string& stored);
// One Argon2 check of password against a stored hash.
bool VerifyHash(const std::string& stored, const std::string& password);
// password against a stored clear-text value, through a keyed hash of both (no Argon2 check).
bool SameClearText(const std::string& stored, const std::string& password);
// True when password matches stored (a hash, or a legacy clear-text value).
bool VerifyPassword(const std::string& stored, const std::string& password);
// One Argon2 check against a hash that matches nothing: for a login that has no stored hash to
// check (an unknown user name, a clear-text row), so that it takes the time of one that has.
void SpendVerification(const std::string& password);

// How many Argon2 checks this process has made (VerifyHash and SpendVerification).
std::uint64_t PasswordChecks();

}  // namespace qv
