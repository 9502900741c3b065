/*
 * Answers the frame's per-request rights check from a snapshot shared under lock_, and rebuilds
 * the snapshot in a read-only transaction when it is missing or stale. Invalidate only bumps
 * version_; a snapshot counts as current while its version, database file and (on a server) age
 * still match. Reload runs one at a time under loadLock_ and keeps its result only if no
 * Invalidate came while it read.
 */
#include "processor/governance/RightsCache.h"

#include "processor/QVProcessor.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/governance/Administrators.h"
#include "processor/setup/SchemaCatalog.h"

namespace qv::governance {
namespace {

// Absent a settings row, rights read as not enforced.
constexpr const char* kEnforced = "select rightsenforced from qvsettings where id = 1";
// Only user assignments count; a path granted through two roles sets the same flag twice.
constexpr const char* kUserRights =
    "select a.userid, r.operation from qvrolesassigned a join qvrights r on r.rollid = a.rollid "
    "where a.userid is not null";

// Index of each path in the dispatch table.
const std::unordered_map<std::string_view, std::size_t>& PathIndexes() {
  // Built once, on first use.
  static const auto indexes = [] {
    std::unordered_map<std::string_view, std::size_t> map;
    const auto paths = TQVProcessor::OperationPaths();
    for (std::size_t i = 0; i < paths.size(); ++i) map.emplace(paths[i], i);
    return map;
  }();
  return indexes;
}

}  // namespace

bool AlwaysAllowed(std::string_view path) {
  return path == "/Login" || path == "/ChangePassword" || path == "/Logout" || path == "/";
}

bool TRightsCache::Permits(db::TLease& lease, const std::string& userId, std::size_t pathIndex, bool administrative) {
  std::shared_ptr<const TRights> rights = Current(lease);
  if (!rights) rights = Reload(lease);
  // Unenforced: only administrative operations are restricted, to Administrator holders.
  if (!rights->Enforced) return !administrative || rights->Administrators.count(userId) > 0;
  const auto it = rights->Allowed.find(userId);
  // A user with no rights has no entry and is refused.
  return it != rights->Allowed.end() && pathIndex < it->second.size() && it->second[pathIndex];
}

void TRightsCache::Invalidate() {
  std::lock_guard<std::mutex> hold(lock_);
  ++version_;
}

std::shared_ptr<const TRightsCache::TRights> TRightsCache::Current(const db::TLease& lease) {
  std::lock_guard<std::mutex> hold(lock_);
  // A different file means the database was replaced, as by a restore.
  if (!rights_ || rightsVersion_ != version_ || rights_->File != lease.File()) return nullptr;
  if (lease.OnServer() && std::chrono::steady_clock::now() - rights_->ReadAt > kSharedLife) return nullptr;
  return rights_;
}

// The version is taken before the reading transaction starts: a change that commits after that
// start is followed by an Invalidate, which makes what was read here stale at once.
std::shared_ptr<const TRightsCache::TRights> TRightsCache::Reload(db::TLease& lease) {
  // Another thread may have loaded while this one waited, so look again first.
  std::lock_guard<std::mutex> loading(loadLock_);
  if (auto known = Current(lease)) return known;
  std::uint64_t version;
  {
    std::lock_guard<std::mutex> hold(lock_);
    version = version_;
  }
  auto rights = std::make_shared<TRights>();
  rights->File = lease.File();
  rights->ReadAt = std::chrono::steady_clock::now();
  {
    db::TTransaction tr(*lease, true);
    // A database without the settings table (not upgraded yet) has no rights to enforce.
    rights->Enforced = setup::TableExists(tr, "qvsettings") && db::QueryValue(tr, kEnforced).value_or("0") == "1";
    // Administrators matter only when rights are off.
    if (!rights->Enforced) rights->Administrators = AdministratorIds(tr);
    if (rights->Enforced) {
      const std::size_t count = TQVProcessor::OperationPaths().size();
      db::TStatement list(tr, kUserRights);
      list.Open();
      while (list.Fetch()) {
        const auto path = PathIndexes().find(list.Text(1));
        // Stored paths outside the dispatch table grant nothing.
        if (path == PathIndexes().end()) continue;
        std::vector<bool>& allowed = rights->Allowed[list.Text(0)];
        // Every user's vector spans all paths; resizing to the same size keeps the flags already
        // set.
        allowed.resize(count);
        allowed[path->second] = true;
      }
    }
    tr.Commit();
  }
  std::lock_guard<std::mutex> hold(lock_);
  // If an Invalidate came during the read, this result serves this check only, and the next check
  // reads again.
  if (version_ == version) {
    rights_ = rights;
    rightsVersion_ = version;
  }
  return rights;
}

}  // namespace qv::governance
