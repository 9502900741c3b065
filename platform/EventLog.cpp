/*
 * Writes one event, either as a tab-separated line appended to the file named by QUORVANE_EVENTLOG
 * or to syslog. WriteEvent reads the variable on each call, so the destination can change between
 * events.
 */
#include "platform/EventLog.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qv {
namespace {

const char* const kSource = "QuorvaneServer";

// A function-local static, so the mutex exists before its first use from any thread. It serialises
// appends only within this process.
std::mutex& FileLock() {
  static std::mutex lock;
  return lock;
}

const char* TypeName(EventType type) {
  switch (type) {
    case EventType::Error: return "error";
    case EventType::Warning: return "warning";
    default: return "information";
  }
}

int SyslogPriority(EventType type) {
  switch (type) {
    case EventType::Error: return LOG_ERR;
    case EventType::Warning: return LOG_WARNING;
    default: return LOG_INFO;
  }
}

// A line of the file form holds one entry, so line breaks and tabs inside a message become spaces.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return text;
}

void AppendToFile(const char* file, EventType type, int category, int eventId, const std::string& message) {
  const std::string line = std::string(kSource) + '\t' + TypeName(type) + '\t' + std::to_string(category) +
                           '\t' + std::to_string(eventId) + '\t' + OneLine(message) + '\n';
  std::lock_guard guard(FileLock());
  // The "e" mode adds close-on-exec, and "a" appends. When the file cannot be opened, the event is
  // silently dropped.
  if (FILE* f = std::fopen(file, "ae")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

void SendToSyslog(EventType type, const std::string& message) {
  static std::once_flag opened;
  // openlog runs once per process, even with concurrent first calls, so every later entry carries
  // the identity and the process id.
  std::call_once(opened, [] { ::openlog(kSource, LOG_PID, LOG_DAEMON); });
  ::syslog(SyslogPriority(type) | LOG_DAEMON, "%s", message.c_str());
}

}  // namespace

void WriteEvent(EventType type, int category, int eventId, const std::string& message) {
  // An empty value counts as unset and sends the event to syslog.
  if (const char* file = std::getenv("QUORVANE_EVENTLOG"); file && *file) {
    AppendToFile(file, type, category, eventId, message);
  } else {
    SendToSyslog(type, message);
  }
}

}  // namespace qv
