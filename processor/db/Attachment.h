// TAttachment: one open attachment to a Firebird database (RAII: detached at destruction).
// Opened embedded for a local path (user SYSDBA, no password, engine provider only, UTF8),
// through the network for a "host:/path" name, or on a database server with its own user and
// password (TDatabaseAddress). Every attachment opened here carries the service's mark for the
// outside-change triggers (processor/audit/OutsideChanges.h).
#pragma once
#include <string>

#include "processor/db/DatabaseAddress.h"

namespace Firebird { class IAttachment; }

namespace qv::db {

class TAttachment {
 public:
  // Opens an existing database; throws TDbError.
  static TAttachment Open(const std::string& database);
  static TAttachment Open(const TDatabaseAddress& address);
  // Creates a new database file (dialect 3, default character set UTF8); throws TDbError.
  static TAttachment Create(const std::string& database);

  TAttachment(TAttachment&& other) noexcept;
  TAttachment& operator=(TAttachment&& other) noexcept;
  TAttachment(const TAttachment&) = delete;
  TAttachment& operator=(const TAttachment&) = delete;
  ~TAttachment();

  Firebird::IAttachment* Handle() const { return handle_; }
  // Runs a statement outside any request transaction (e.g. ALTER DATABASE BEGIN BACKUP).
  void ExecuteImmediate(const std::string& sql);
  void Detach();
  // Deletes the database (no other attachment may be open on it); throws TDbError.
  void Drop();

 private:
  void MarkOwn();
  explicit TAttachment(Firebird::IAttachment* handle) : handle_(handle) {}
  Firebird::IAttachment* handle_ = nullptr;
};

}  // namespace qv::db
