// TDatabaseAddress: where the accounting database is. Either a file in the program folder that
// this process opens with the embedded engine, or a database on a Firebird server reached by a
// connection string ("host/port:path" or an alias) with a user and password. The file is kept in
// both cases: its folder holds the service's backups.
#pragma once
#include <filesystem>
#include <string>

namespace qv::db {

struct TDatabaseAddress {
  std::filesystem::path File;  // the embedded database file; beside it the backups folder
  std::string Server;          // connection string of a database on a server; empty: embedded
  std::string User;
  std::string Password;  // never written to a log

  // The embedded database file.
  static TDatabaseAddress OfFile(std::filesystem::path file) {
    TDatabaseAddress address;
    address.File = std::move(file);
    return address;
  }

  bool IsServer() const { return !Server.empty(); }
  // What the engine is given to attach.
  std::string Name() const { return IsServer() ? Server : File.string(); }
};

}  // namespace qv::db
