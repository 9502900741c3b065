// Starting a program of the tests as a child process: a fixed argument list and environment,
// standard input from /dev/null, standard output and error appended to a file, and killed with
// SIGKILL when the test program ends however it ends (even killed by a time-out).
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qv::test {

// This process's environment without the variables named in drop, then extra.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& drop, const std::vector<std::string>& extra);

// argv[0] is the program's full path. Returns the child's process id; throws std::runtime_error
// when it cannot be started.
pid_t SpawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::filesystem::path& output);

// The exit status of a reaped child (128 + signal when a signal ended it).
int ExitStatus(int waitStatus);

// SIGTERM, then SIGKILL when the child has not ended within limit; reaps it and returns its exit
// status.
int StopChild(pid_t pid, int limitMilliseconds);

// SIGKILL and reap.
void KillChild(pid_t pid);

}  // namespace qv::test
