/*
 * Refuses changes that would leave no enabled user able to administer rights, by counting such
 * users in the caller's own transaction. Because the count runs there, it already includes the
 * change written in that transaction. RightsEnforced picks which count applies. HoldSettingsRow
 * writes the settings row, so a second transaction guarding at the same time conflicts on that
 * row.
 */
#include "processor/governance/AdminGuard.h"

#include <string>

#include "processor/db/Statement.h"
#include "processor/governance/Administrators.h"

namespace qv::governance {
namespace {

constexpr const char* kEnforced = "select rightsenforced from qvsettings where id = 1";
// Setting the column to itself changes nothing, but it still takes the row's write lock until the
// transaction ends.
constexpr const char* kHoldSettings = "update qvsettings set rightsenforced = rightsenforced where id = 1";
// Enabled users holding the first path and (as the second) the second path through their roles.
constexpr const char* kEnabledHolders =
    "select count(*) from users u where u.isenabled = 1 "
    "and exists (select 1 from qvrolesassigned a join qvrights r on r.rollid = a.rollid "
    "            where a.userid = u.userid and r.operation = ?) "
    "and exists (select 1 from qvrolesassigned a join qvrights r on r.rollid = a.rollid "
    "            where a.userid = u.userid and r.operation = ?)";
const std::string kEnabledAdministrators =
    std::string("select count(*) from users u where u.isenabled = 1 and ") + kHoldsAdministratorRole;

// count(*) yields one row even when nobody qualifies; the text "0" means nobody qualifies.
bool NoneLeft(db::TTransaction& tr, const std::string& sql, const std::vector<db::TParam>& params) {
  return db::QueryValue(tr, sql, params).value_or("0") == "0";
}

}  // namespace

// A missing settings row, or any value other than 1, reads as not enforced.
bool RightsEnforced(db::TTransaction& tr) { return db::QueryValue(tr, kEnforced).value_or("0") == "1"; }

void HoldSettingsRow(db::TTransaction& tr) { db::TStatement(tr, kHoldSettings).Execute(); }

void EnsureRightsAdministrable(db::TTransaction& tr) {
  if (!RightsEnforced(tr)) return;
  if (NoneLeft(tr, kEnabledHolders, {std::string("/UpdateRoleRights"), std::string("/UpdateUserRoles")})) {
    throw TLockOut("This change would leave no one able to change rights");
  }
}

void EnsureEnabledAdministrator(db::TTransaction& tr) {
  // The same path is bound to both placeholders, so the query reduces to holding that one path.
  const bool none = RightsEnforced(tr)
                        ? NoneLeft(tr, kEnabledHolders, {std::string("/UpdateRoleRights"), std::string("/UpdateRoleRights")})
                        : NoneLeft(tr, kEnabledAdministrators, {});
  if (none) throw TLockOut("This change would leave no enabled administrator");
}

}  // namespace qv::governance
