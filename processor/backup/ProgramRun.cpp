/*
 * Runs a program by its full path with posix_spawn and collects its stdout and stderr together.
 * The child reads /dev/null and writes into one pipe. The parent reads that pipe to end of file
 * and only then waits, so a child with much output never blocks on a full pipe.
 */
#include "processor/backup/ProgramRun.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "processor/backup/FileOps.h"

extern char** environ;

namespace qv::backup {
namespace {

struct TPipe {
  int Fd[2] = {-1, -1};
  TPipe() {
    if (::pipe2(Fd, O_CLOEXEC) != 0) throw TFileError(errno);
  }
  ~TPipe() { CloseRead(), CloseWrite(); }
  void CloseRead() {
    if (Fd[0] >= 0) ::close(Fd[0]), Fd[0] = -1;
  }
  void CloseWrite() {
    if (Fd[1] >= 0) ::close(Fd[1]), Fd[1] = -1;
  }
};

struct TSpawnActions {
  posix_spawn_file_actions_t Actions;
  TSpawnActions() { posix_spawn_file_actions_init(&Actions); }
  ~TSpawnActions() { posix_spawn_file_actions_destroy(&Actions); }
};

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

TProgramResult RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  TPipe pipe;
  TSpawnActions spawn;
  posix_spawn_file_actions_addopen(&spawn.Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.Actions, pipe.Fd[1], 1);
  posix_spawn_file_actions_adddup2(&spawn.Actions, pipe.Fd[1], 2);
  // The child gets nothing else of this process: no database file, no socket.
  posix_spawn_file_actions_addclosefrom_np(&spawn.Actions, 3);

  pid_t pid = -1;
  // posix_spawn returns the error number itself rather than setting errno, hence TFileError(rc).
  const int rc = ::posix_spawn(&pid, args[0], &spawn.Actions, nullptr, args.data(), environ);
  if (rc != 0) throw TFileError(rc);
  // The parent's copy of the write end must be closed, or the read below never sees end of file
  // while this process holds it open.
  pipe.CloseWrite();

  TProgramResult result;
  result.Output = ReadToEnd(pipe.Fd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw TFileError(errno);
  }
  result.Exited = WIFEXITED(status);
  // A child ended by a signal has no exit code; Status is then -1 and Exited is false.
  result.Status = result.Exited ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace qv::backup
