// The audit key's file (processor/audit/ChainKey.h): 64 hexadecimal digits and a line end, mode
// 0600, owned by the service account. QuorvaneSetup makes it in a new program folder; the service
// makes it at start where an older installation has none. Every instance on one database must
// hold the same file (quorvane.conf audit_key names it, relative to the program folder); one
// that holds another key refuses to seal into the chain.
#pragma once
#include <filesystem>
#include <string>

namespace qv {

// The file name quorvane.conf's audit_key gives when it names none.
inline constexpr const char* kDefaultAuditKeyFile = "audit.key";

struct TAuditKeyFile {
  std::string Bytes;     // the raw key
  bool Created = false;  // made by this call
};

// Reads the key from file, or, where there is no file, makes a new random key there (0600). Two
// processes making it at once end with the same key: the file is put in place only where none is
// there yet, and the one that comes second reads the first one's. Throws std::runtime_error for a
// file that cannot be read or holds no key.
TAuditKeyFile LoadOrMakeAuditKey(const std::filesystem::path& file);

}  // namespace qv
