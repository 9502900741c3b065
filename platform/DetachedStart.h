// TDetachedStart: a program started as a daemon (a session of its own, standard streams on
// /dev/null, signals at their defaults, no descriptor of the starter) that is held back before it
// runs until the starter lets it go, so the starter can first note its process id somewhere a
// reader finds it. A process that is never let go of ends at once without running the program.
//
//   os::TDetachedStart start({"/opt/app/program", "RUN"});
//   if (start.Pid() > 0 && Note(start.Pid()) && start.Run()) { ... the program runs ... }
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/FileDescriptor.h"

namespace qv::os {

class TDetachedStart {
 public:
  // Makes the held process (argv[0] is the program's full path). Pid() is 0 when it could not be
  // made. The environment and the working folder are inherited.
  explicit TDetachedStart(const std::vector<std::string>& argv);
  TDetachedStart(const TDetachedStart&) = delete;
  TDetachedStart& operator=(const TDetachedStart&) = delete;

  pid_t Pid() const { return pid_; }
  // Lets the process run the program; true once the program has replaced it, false when the
  // program could not be started (or there is no process).
  bool Run();

 private:
  bool MakeHeldProcess(std::vector<char*>& args);
  pid_t ReadNewPid();

  TPipe report_;  // the new process's id, then an exec failure's error number (end: exec worked)
  TPipe go_;      // one byte lets the process run the program; the end without it, not
  pid_t pid_ = 0;
};

}  // namespace qv::os
