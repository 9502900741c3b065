// Configuration: reading gc.xml, the service's network and file settings, during the start
// sequence. The reading walks the document and hands each value to a configuration target
// (the network server object in the service, a recorder in tests) and writes one event-log
// line per listener address. Errors (a file that is not well-formed XML, a port or maxcon
// that is not an integer) are thrown as std::runtime_error and end the service start.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

namespace qv {

// What the reading of gc.xml sets. The start sequence adapts TQVServer to it.
class IConfigTarget {
 public:
  virtual ~IConfigTarget() = default;
  virtual void SetLogDir(const std::string& dir) = 0;
  virtual void SetMaxConnections(std::int32_t value) = 0;
  virtual void SetCertFile(const std::string& file) = 0;
  virtual void SetKeyFile(const std::string& file) = 0;
  virtual void SetManagementPassword(const std::string& password) = 0;
  virtual void AddApplicationBinding(const std::string& address, int port) = 0;
  virtual void AddManagementBinding(const std::string& address, int port) = 0;
};

// Reads gc.xml at file and applies it to target. programFolder gives the default log folder
// (its "logs" folder) for an ACC section without a log folder of its own.
void ApplyConfiguration(const std::filesystem::path& file, IConfigTarget& target,
                        const std::filesystem::path& programFolder);

// Decimal integer conversion of a configuration value; throws std::runtime_error
// "'<text>' is not a valid integer value" (or "... port number" for ports out of 1..65535).
std::int32_t ToInteger(const std::string& text);
int ToPort(const std::string& text);

}  // namespace qv
