// ProcessProbe: whether a process id still names the same live process. The service control
// layer records a service's process id with its start time, so a record whose process has ended
// (or whose id has been reused by another process) reads as stopped.
#pragma once
#include <optional>
#include <sys/types.h>

namespace qv::scm {

// The process's start time in clock ticks since boot; nullopt when no live process has that id
// (gone, or a zombie waiting to be reaped).
std::optional<unsigned long long> ProcessStartTime(pid_t pid);

// True when pid names a live process that started at startTime (0: start time not known).
bool ProcessAlive(pid_t pid, unsigned long long startTime);

}  // namespace qv::scm
