// TDbError: a failure reported by the database engine, carrying the engine's own message text
// and its SQL error code, so operations can pass the message on and recognise e.g. a duplicate key.
#pragma once
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::db {

class TDbError : public std::runtime_error {
 public:
  // systemCodes: the operating system's error numbers the engine passed on (errno values).
  explicit TDbError(const std::string& message, std::vector<long> gdsCodes = {}, std::vector<long> systemCodes = {})
      : std::runtime_error(message), codes_(std::move(gdsCodes)), systemCodes_(std::move(systemCodes)) {}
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
  // The engine could not write because the file system is full (or the user's quota is used up).
  bool IsOutOfSpace() const;

 private:
  std::vector<long> codes_;
  std::vector<long> systemCodes_;
};

}  // namespace qv::db
