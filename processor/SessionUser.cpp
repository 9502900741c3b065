/*
 * Decides whether a session still belongs to its user row: UserStamp derives a prefixed SHA-256
 * stamp of the stored password, and SessionUserHolds re-reads isenabled and password for the id
 * and compares stamps.
 */
#include "processor/SessionUser.h"

#include "processor/Digest.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"

namespace qv {
namespace {

constexpr const char* kUserRow = "select isenabled, password from users where userid = ?";
// Keeps the stamp apart from any other digest of the same text.
constexpr std::string_view kStampPrefix = "quorvane session user\n";

bool IsDecimal(const std::string& text) {
  // Empty text and more than 19 characters are refused before any query is made.
  if (text.empty() || text.size() > 19) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string UserStamp(const std::string& storedPassword) {
  return Sha256Hex(std::string(kStampPrefix) + storedPassword);
}

bool SessionUserHolds(db::TTransaction& tr, const std::string& userId, const std::string& stamp) {
  // A non-decimal id or an empty stamp never holds, without a query.
  if (!IsDecimal(userId) || stamp.empty()) return false;
  db::TStatement row(tr, kUserRow);
  row.Open({userId});
  if (!row.Fetch()) return false;
  // Only the text "1" counts as enabled; a changed stored password gives another stamp.
  return row.Text(0) == "1" && UserStamp(row.Text(1)) == stamp;
}

}  // namespace qv
