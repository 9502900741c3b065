/*
 * Starts a helper program with posix_spawn, its input from /dev/null and its output and errors
 * into one pipe, then reads the pipe to its end before waiting for the exit status.
 */
#include "platform/ProgramRun.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/FileDescriptor.h"
#include "platform/SystemError.h"

extern char** environ;

namespace qv::os {
namespace {

class TSpawnActions {
 public:
  TSpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~TSpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  TSpawnActions(const TSpawnActions&) = delete;
  TSpawnActions& operator=(const TSpawnActions&) = delete;
  posix_spawn_file_actions_t* Get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Waits for the child to end; its exit as TProgramResult fields.
void WaitFor(pid_t pid, TProgramResult& result) {
  int status = 0;
  // Retries a wait cut short by a signal; a child ended by a signal gives Exited false and Status
  // -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) ThrowLastError();
  }
  result.Exited = WIFEXITED(status);
  result.Status = result.Exited ? WEXITSTATUS(status) : -1;
}

}  // namespace

TProgramResult RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  TPipe pipe = TPipe::Open();
  TSpawnActions spawn;
  posix_spawn_file_actions_addopen(spawn.Get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(spawn.Get(), pipe.Write.Get(), 1);
  posix_spawn_file_actions_adddup2(spawn.Get(), pipe.Write.Get(), 2);
  // The child gets nothing else of this process: no database file, no socket.
  posix_spawn_file_actions_addclosefrom_np(spawn.Get(), 3);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], spawn.Get(), nullptr, args.data(), environ);
  if (rc != 0) throw TSystemError(rc);
  // Closes this process's write end, without which the read below would never see end of file.
  pipe.Write.Reset();

  TProgramResult result;
  // Reading before waiting matters: a child that fills the pipe blocks on its write, while this
  // process would block waiting.
  result.Output = ReadToEnd(pipe.Read.Get());
  WaitFor(pid, result);
  return result;
}

}  // namespace qv::os
