// TDbError: a failure reported by the database engine, carrying the engine's own message text
// and its SQL error code, so operations can pass the message on and recognise e.g. a duplicate key.
#pragma once
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::db {

class TDbError : public std::runtime_error {
 public:
  explicit TDbError(const std::string& message, std::vector<long> gdsCodes = {})
      : std::runtime_error(message), codes_(std::move(gdsCodes)) {}
  bool Has(long gdsCode) const;
  // A unique or primary key refused a row (two writers derived the same key).
  bool IsUniqueViolation() const;
  // A row this transaction meant to change was changed by a transaction that has committed since
  // this one began (or while this one waited for it).
  bool IsUpdateConflict() const;
  // A lock wait ran out of time (a transaction with a lock timeout).
  bool IsLockTimeout() const;
  // The attachment itself is unusable (connection lost, shut down): drop it instead of reusing it.
  bool IsConnectionLost() const;
  // The database is shut down (a restore is swapping it on the server).
  bool IsShutDown() const;
  // A statement named a table the database does not have.
  bool IsTableUnknown() const;

 private:
  std::vector<long> codes_;
};

}  // namespace qv::db
