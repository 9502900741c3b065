// TServiceManager: the service manager of the Firebird server that holds a database in server
// mode, or of the embedded engine in this process. Backups leave the server as a stream (the
// engine's own backup format) and restores come back as one, so nothing here needs the server's
// file system; the database can be shut down and brought back online; and the engine validates a
// database and mends what it finds. Each call attaches to the service manager for its own run.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "processor/db/DatabaseAddress.h"

namespace qv::db {

// A connection string cut into the server ("host", "host/port", "[::1]/port") and the database
// on it (a path on the server or an alias). Throws std::invalid_argument when there is no server
// part, when a part is empty or too long, or when it holds a control character.
struct TServerDatabase {
  std::string Host;
  std::string Database;
};
TServerDatabase SplitConnectionString(const std::string& connection);

class TServiceManager {
 public:
  // Writes the data the service produces; Reads the data it asks for into the buffer and
  // returns how many bytes it put there (0: the end).
  using TSink = std::function<void(std::string_view data)>;
  using TSource = std::function<std::size_t(char* buffer, std::size_t size)>;

  // The server of address (which must be a database on a server), with its user and password.
  explicit TServiceManager(const TDatabaseAddress& address);
  // The embedded engine's own service manager, for database files this process opens.
  static TServiceManager Embedded();

  // A backup of database (path or alias on the server) streamed to sink. Throws TDbError.
  void Backup(const std::string& database, const TSink& sink) const;
  // Restores the stream from source into database: a new one, or over the existing one with
  // replace. Throws TDbError with the engine's message (a damaged or cut-off stream among them);
  // what a failed restore leaves at database is then undefined.
  void Restore(const std::string& database, bool replace, const TSource& source) const;
  // Shuts database down fully at once (every attachment is cut off and none is admitted; the
  // service manager's own restore still reaches it), or brings it back to normal.
  void Shutdown(const std::string& database) const;
  void BringOnline(const std::string& database) const;

  // The engine's full validation of database with repair of what it finds (what gfix -mend
  // does; it validates fully, as -v -full): data pages that their page list marks empty while
  // they hold rows are listed again, broken records and index entries are set aside. Needs the
  // database to itself (no other attachment). Returns the engine's own report, its summary of
  // what it found (empty when nothing); tick is called every few seconds while it works, with the
  // seconds since the start. Throws TDbError when it could not run.
  std::vector<std::string> Repair(const std::string& database, const std::function<void(int seconds)>& tick) const;

 private:
  TServiceManager() = default;

  std::string host_;  // empty: the embedded engine
  std::string user_;
  std::string password_;
};

}  // namespace qv::db
