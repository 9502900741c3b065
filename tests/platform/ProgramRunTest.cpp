// Helper programs run without a shell: their two output streams captured together, how they
// ended, nothing to read on their input, and no descriptor of this process handed on to them.
#include "platform/ProgramRun.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/SystemError.h"

namespace qv::os {
namespace {

TEST(RunProgram, OutputExitAndWhatTheProgramGets) {
  const int inherited = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC
  ASSERT_GE(inherited, 3);
  const std::string fd = std::to_string(inherited);
  struct TCase {
    std::string Script;
    bool Exited;
    int Status;
    std::string Output;
  };
  const std::vector<TCase> cases = {
      {"echo out; echo err >&2; echo more; exit 3", true, 3, "out\nerr\nmore\n"},
      {"cat; echo end of input", true, 0, "end of input\n"},
      {"test -e /proc/$$/fd/" + fd + " && echo handed on; exit 0", true, 0, ""},
      {"kill -9 $$", false, -1, ""},
  };
  for (const TCase& c : cases) {
    const TProgramResult r = RunProgram({"/bin/sh", "-c", c.Script});
    EXPECT_EQ(r.Exited, c.Exited) << c.Script;
    EXPECT_EQ(r.Status, c.Status) << c.Script;
    EXPECT_EQ(r.Output, c.Output) << c.Script;
    EXPECT_EQ(r.Succeeded(), c.Exited && c.Status == 0) << c.Script;
  }
  ::close(inherited);
}

TEST(RunProgram, AProgramThatIsNotThereIsTheSystemsOwnError) {
  try {
    RunProgram({"/nonexistent/program", "x"});
    ADD_FAILURE() << "no error";
  } catch (const TSystemError& e) {
    EXPECT_EQ(e.Error(), ENOENT);
    EXPECT_STREQ(e.what(), "No such file or directory");
  }
}

}  // namespace
}  // namespace qv::os
