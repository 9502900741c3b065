// The service's event log: start and stop progress of the service host.
// Entries go to syslog (identity QuorvaneServer, facility daemon), or, when the environment
// variable QUORVANE_EVENTLOG names a file, are appended there one tab-separated line each:
// source, type (information | warning | error), category, event ID, message.
#pragma once
#include <string>

namespace qv {

enum class EventType { Information, Warning, Error };

void WriteEvent(EventType type, int category, int eventId, const std::string& message);

}  // namespace qv
