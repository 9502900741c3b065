// The installation settings file, quorvane.conf in the program folder: settings that
// QuorvaneSetup writes once and both programs read (key=value lines, '#' comments).
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace qv {

struct TInstallSettings {
  std::string DefaultManagementPassword;          // 12 characters, generated at setup
  std::string ProductPage = "https://quorvane.example/updates";
  int ConnectionTimeoutSeconds = 30;               // idle / stalled client drop time
  std::size_t MaxRequestBytes = 16 * 1024 * 1024;  // largest accepted request body
  std::size_t RequestBytesInFlight = 256 * 1024 * 1024;  // request bytes held at once; past it: 503
  int DatabasePoolSize = 8;                        // attachments kept open by the service
  std::size_t EngineSortMemoryBytes = 8 * 1024 * 1024;  // the engine's memory for sorts; beyond: files
  double BackupEveryHours = 24;  // hours between the service's own backups (fractions allowed); 0: none
  int BackupKeep = 14;           // how many of the service's own backups are kept, the newest
  std::string BackupCopyTo;      // a folder that also gets a verified copy of each; empty: none
  std::string MetricsAddress;    // address:port of the plain-HTTP metrics endpoint; empty: none
  std::string MetricsAllow;      // addresses and networks allowed to scrape it; empty: every one
  // An ECDSA certificate and its key, offered beside the RSA pair of gc.xml to the clients that
  // accept it (paths relative to the program folder); both empty: RSA only.
  std::string EcCertFile;
  std::string EcKeyFile;
  // Server mode: the accounting database on a Firebird server ("host/port:path" or an alias) and
  // the user and password the service attaches with; empty: the embedded file in the program folder.
  std::string Database;
  std::string DatabaseUser;
  std::string DatabasePassword;
  // Load balancers whose connections to the application port open with a PROXY header naming the
  // client (addresses and networks, IPv4 and IPv6, separated by commas); empty: none.
  std::string TrustedProxies;
  // Sessions not used for this many minutes end (0 to 525600); 0: sessions do not expire.
  int SessionIdleMinutes = 0;
  // The audit key's file (0600, the service account's; relative to the program folder): the
  // secret the audit chain is sealed with. Every instance on one database names the same key.
  std::string AuditKeyFile = "audit.key";
  // Whether the service serves the browser client under /app/ ("on" or "off"); setup writes "on"
  // for a new installation, an older file without the key keeps it off.
  bool WebClient = false;
};

// An address and port as written in quorvane.conf: "a.b.c.d:port" or "[IPv6]:port", the port
// from 1 to 65535.
struct TEndpoint {
  std::string Address;  // without brackets
  int Port = 0;
};
// nullopt when text is not such an address and port.
std::optional<TEndpoint> ParseEndpoint(const std::string& text);

// How a value that cannot be read is met: the service refuses the file (its start fails with the
// reason); the desktop, which uses only the password and the product page, keeps that key's default.
enum class TBadValues { Refuse, KeepDefault };

// Reads <folder>/quorvane.conf; a missing file or key gives the defaults above.
TInstallSettings LoadInstallSettings(const std::filesystem::path& folder, TBadValues bad = TBadValues::Refuse);

// Writes the file with mode 0600, replacing any earlier one in one step. Never called on an
// existing file by setup.
void SaveInstallSettings(const std::filesystem::path& folder, const TInstallSettings& s);

}  // namespace qv
