// A verified copy of a backup file into another folder (a second disk, a mounted share): written
// under a temporary name, flushed, read back from the storage and compared byte for byte with the
// backup, and only then given the backup's name. A copy that cannot be verified is removed.
#pragma once
#include <filesystem>

namespace qv {

// Copies backup to <folder>/<its name>. The folder must exist (a share that is not mounted is
// never filled in on the local disk), and the name must be free there. Throws
// os::TSystemError (the system's description) or std::runtime_error on failure.
void CopyVerified(const std::filesystem::path& backup, const std::filesystem::path& folder);

}  // namespace qv
