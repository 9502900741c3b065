// What a client is told of a failure. A full file system (or a used-up quota) is said in plain
// words, kNoDiskSpace: the engine's own message names files of the server, so it goes to main.log
// instead. Every other failure is passed on as its message says it.
#pragma once
#include <exception>
#include <string>

namespace qv::audit { class IHeadJournal; }

namespace qv {

inline constexpr const char* kNoDiskSpace = "Not enough disk space on the server; nothing was changed";

// True for a failure that came from a full file system.
bool IsOutOfSpace(const std::exception& e);

// The text for the client's failure reply; for a full disk the original message is written to
// main.log through journal (when there is one).
std::string FailureText(const std::exception& e, audit::IHeadJournal* journal);

}  // namespace qv
