/*
 * Turns registrations and status records into key=value text and back, names their files inside
 * Folder(), and reads or atomically replaces whole files. Formatting refuses line breaks in text
 * fields so that each field stays one line. Parsing tolerates CRLF line ends, comment lines and
 * unknown keys, and fills in defaults for absent keys. A status record counts only with a state
 * from 1 to 7 and a pid; its start time is optional.
 */
#include "platform/ServiceRecords.h"

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "platform/Files.h"
#include "platform/SystemError.h"

namespace qv::scm {
namespace {

using Fields = std::map<std::string, std::string>;

// Splits at the first '=', so "program=/opt/a=b" gives the key program and the value /opt/a=b; a
// line without '=' is dropped, and a repeated key keeps its last value.
Fields ParseFields(const std::string& text) {
  Fields fields;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

template <typename T>
bool ToNumber(const std::string& text, T& out) {
  // The whole text must be a number: "12" passes, while "12x" and an empty text fail.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string YesNo(bool value) { return value ? "yes" : "no"; }

std::string Get(const Fields& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? std::string() : it->second;
}

// Text fields are single lines; a line break would start a new field.
void CheckOneLine(const std::string& value, const char* what) {
  if (value.find_first_of("\r\n") != std::string::npos) {
    throw std::runtime_error(std::string("The service ") + what + " must not contain a line break.");
  }
}

}  // namespace

bool ValidServiceName(const std::string& name) {
  // Without '/' and with at most 200 characters, the name stays a single file name inside
  // Folder(); the leading-dot rule shuts out ".", ".." and hidden files.
  if (name.empty() || name.size() > 200 || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::filesystem::path RegistrationFile(const std::string& name) {
  return std::filesystem::path(Folder()) / (name + ".service");
}

std::filesystem::path StatusFile(const std::string& name) {
  return std::filesystem::path(Folder()) / (name + ".status");
}

std::string FormatRegistration(const TRegistration& reg) {
  // A line break in one of these fields would read back as extra fields, so formatting throws
  // instead.
  CheckOneLine(reg.DisplayName, "display name");
  CheckOneLine(reg.Program, "program path");
  CheckOneLine(reg.StartType, "start type");
  CheckOneLine(reg.ErrorSeverity, "error severity");
  std::ostringstream out;
  out << "# Service registration of the Quorvane service control layer\n"
      << "name=" << reg.Name << '\n'
      << "display_name=" << reg.DisplayName << '\n'
      << "program=" << reg.Program << '\n'
      << "start_type=" << reg.StartType << '\n'
      << "error_severity=" << reg.ErrorSeverity << '\n'
      << "interactive=" << YesNo(reg.Interactive) << '\n'
      << "stop_allowed=" << YesNo(reg.StopAllowed) << '\n'
      << "pause_allowed=" << YesNo(reg.PauseAllowed) << '\n'
      << "wait_hint_ms=" << reg.WaitHintMs << '\n';
  return out.str();
}

std::optional<TRegistration> ParseRegistration(const std::string& text) {
  const Fields f = ParseFields(text);
  TRegistration reg;
  reg.Name = Get(f, "name");
  reg.DisplayName = Get(f, "display_name");
  reg.Program = Get(f, "program");
  // Name and program are required; a record without either is treated as no registration.
  if (reg.Name.empty() || reg.Program.empty()) return std::nullopt;
  if (f.count("start_type")) reg.StartType = Get(f, "start_type");
  if (f.count("error_severity")) reg.ErrorSeverity = Get(f, "error_severity");
  // Only "yes" turns interactive on, while stop and pause stay allowed unless the record says
  // "no", so a missing key keeps each default.
  reg.Interactive = Get(f, "interactive") == "yes";
  reg.StopAllowed = Get(f, "stop_allowed") != "no";
  reg.PauseAllowed = Get(f, "pause_allowed") != "no";
  int hint = 0;
  // An absent or non-numeric hint keeps the default of 5000.
  if (ToNumber(Get(f, "wait_hint_ms"), hint)) reg.WaitHintMs = hint;
  return reg;
}

std::string FormatStatus(const TStatusRecord& status) {
  std::ostringstream out;
  // The state is written as its enum number, for example Running as 4, which ParseStatus
  // range-checks against 1..7.
  out << "state=" << static_cast<int>(status.Current) << '\n'
      << "pid=" << status.Pid << '\n'
      << "started=" << status.StartTime << '\n';
  return out.str();
}

std::optional<TStatusRecord> ParseStatus(const std::string& text) {
  const Fields f = ParseFields(text);
  int state = 0;
  TStatusRecord record;
  if (!ToNumber(Get(f, "state"), state) || state < 1 || state > 7) return std::nullopt;
  if (!ToNumber(Get(f, "pid"), record.Pid)) return std::nullopt;
  // A missing start time leaves 0 and is not an error.
  ToNumber(Get(f, "started"), record.StartTime);
  record.Current = static_cast<State>(state);
  return record;
}

std::optional<std::string> ReadRecord(const std::filesystem::path& file) {
  // Binary mode returns the bytes as stored; a CR before LF is dropped later by ParseFields.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void ReplaceRecord(const std::filesystem::path& file, const std::string& content, mode_t mode) {
  try {
    // TSystemError is rewrapped so that callers see one exception type whose message names the
    // file and the system's description.
    os::ReplaceFile(file, content, mode);
  } catch (const os::TSystemError& e) {
    throw std::runtime_error("Cannot write " + file.string() + ": " + e.what());
  }
}

}  // namespace qv::scm
