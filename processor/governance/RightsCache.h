// TRightsCache: the operation rights as the processor frame checks them before it runs an
// operation: whether rights are enforced at all and, when they are, which operations each user
// may run through the roles they hold; when they are not, who holds the Administrator role (the
// only users who then run the administrative operations). They are read from the database once and kept, so a check
// costs a lock and a lookup; they are read anew for the first request after a change of rights,
// roles or enforcement has committed (Invalidate), and when the database file has been replaced
// (a restore). A database on a server may be changed by other service instances, which this one
// hears nothing of: there what was read is kept for kSharedLife at most, so a change made through
// another instance (or a restore there) holds here too within that time. One cache per database:
// the attachment pool keeps it (TAttachmentPool::Shared).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "processor/db/AttachmentPool.h"

namespace qv::governance {

// Paths every session may run whatever its rights: the login, the logout, the user's own password change
// and "/" (which runs nothing).
bool AlwaysAllowed(std::string_view path);

class TRightsCache {
 public:
  static constexpr std::chrono::milliseconds kSharedLife{2000};

  // Whether userId may run the operation at pathIndex of TQVProcessor::OperationPaths(); with
  // rights off every user may, but for an administrative operation (administrative) only a
  // holder of the Administrator role. Reads
  // the rights first, in a read-only transaction of its own on the lease's attachment, when they
  // are not known. Throws db::TDbError when they cannot be read.
  bool Permits(db::TLease& lease, const std::string& userId, std::size_t pathIndex, bool administrative = false);
  // A change has committed: the next check reads the rights anew.
  void Invalidate();

 private:
  struct TRights {
    bool Enforced = false;
    std::optional<db::TFileId> File;                              // the database file they were read from
    std::chrono::steady_clock::time_point ReadAt;
    std::unordered_map<std::string, std::vector<bool>> Allowed;  // user id -> by path index
    std::unordered_set<std::string> Administrators;              // user ids holding the Administrator role
  };
  std::shared_ptr<const TRights> Current(const db::TLease& lease);
  std::shared_ptr<const TRights> Reload(db::TLease& lease);

  std::mutex loadLock_;  // one reader at a time; taken before lock_
  std::mutex lock_;      // guards version_, rights_ and rightsVersion_
  std::uint64_t version_ = 0;
  std::shared_ptr<const TRights> rights_;
  std::uint64_t rightsVersion_ = 0;
};

}  // namespace qv::governance
