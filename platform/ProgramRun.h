// Running a helper program (the database tools, the setup program) without a shell: a fixed
// program path and argument list, no standard input, standard output and error captured together,
// and nothing else of this process handed on.
#pragma once
#include <string>
#include <vector>

namespace qv::os {

struct TProgramResult {
  bool Exited = false;  // ended by itself (not by a signal)
  int Status = -1;      // its exit status when Exited
  std::string Output;   // what it wrote to standard output and standard error

  bool Succeeded() const { return Exited && Status == 0; }
};

// argv[0] is the program's full path. Waits for the program to end. Throws TSystemError when it
// cannot be started.
TProgramResult RunProgram(const std::vector<std::string>& argv);

}  // namespace qv::os
