// ServiceRecords: the on-disk form of the service control layer, shared by the service side
// (INSTALL, UNINSTALL, the published state) and the controller side (the desktop's queries and
// controls). Everything about file names and record layout lives here and nowhere else:
//   <folder>/<name>.service  the registration, key=value lines
//   <folder>/<name>.status   the published state: state=<1..7>, pid=<id>, started=<start time>
// Records are replaced atomically (written to a temporary file, flushed, then renamed over the old one).
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "platform/ServiceControl.h"

namespace qv::scm {

struct TStatusRecord {
  State Current = State::Stopped;
  pid_t Pid = 0;
  unsigned long long StartTime = 0;  // the process's start time, to tell a reused process id
};

// A service name is also a file name: letters, digits, '_', '-' and '.', not starting with '.'.
bool ValidServiceName(const std::string& name);

std::filesystem::path RegistrationFile(const std::string& name);
std::filesystem::path StatusFile(const std::string& name);

std::string FormatRegistration(const TRegistration& reg);
std::optional<TRegistration> ParseRegistration(const std::string& text);

std::string FormatStatus(const TStatusRecord& status);
std::optional<TStatusRecord> ParseStatus(const std::string& text);

// Whole-file helpers. ReadRecord: nullopt when the file is missing or unreadable.
std::optional<std::string> ReadRecord(const std::filesystem::path& file);
// Replaces file with content in one step (see os::ReplaceFile); throws std::runtime_error with
// the system's description on failure.
void ReplaceRecord(const std::filesystem::path& file, const std::string& content, mode_t mode);

}  // namespace qv::scm
