// The operating-system layer's file steps on real files and pipes: a write that the system cuts
// short or interrupts is continued, a replacement that cannot be finished leaves the old file as
// it was, and replaced files get exactly the mode asked for.
#include "platform/Files.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/SystemError.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/TempFolder.h"

namespace qv::os {
namespace {

using test::ReadFile;
using test::TTempFolder;
using test::WriteFile;

std::string Pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return text;
}

std::vector<std::string> Names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t ModeOf(const std::filesystem::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// A signal whose handler is installed without SA_RESTART: a write blocked on a full pipe returns
// early when it arrives, with what it had written so far, or with EINTR when that was nothing.
class TInterruptingSignal {
 public:
  TInterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    ::sigaction(SIGUSR1, &action, &old_);
  }
  ~TInterruptingSignal() { ::sigaction(SIGUSR1, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

TEST(WriteAll, EverythingArrivesThroughWritesCutShortAndInterrupted) {
  TInterruptingSignal signal;
  const std::string data = Pattern(4 << 20);
  TPipe pipe = TPipe::Open();
  std::string failure;
  std::thread writer([&] {
    try {
      WriteAll(pipe.Write.Get(), data);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    pipe.Write.Reset();
  });
  std::string received;
  char buffer[4096];
  for (;;) {
    ::pthread_kill(writer.native_handle(), SIGUSR1);  // the thread is joined only below
    const ssize_t n = ::read(pipe.Read.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  writer.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data) << "the bytes arrived out of order or twice";
}

TEST(ReplaceFile, NewContentWithExactlyTheModeAndNothingLeftBeside) {
  TTempFolder folder;
  const auto file = folder / "record";
  const mode_t oldMask = ::umask(077);  // the mode asked for is the mode given, whatever the mask
  for (const mode_t mode : {mode_t{0600}, mode_t{0644}}) {
    const std::string content = "mode " + std::to_string(mode) + "\n";
    ReplaceFile(file, content, mode);
    EXPECT_EQ(ReadFile(file), content);
    EXPECT_EQ(ModeOf(file), mode);
  }
  ::umask(oldMask);
  EXPECT_EQ(Names(folder.Path()), std::vector<std::string>{"record"});
}

// A copy (a backup, its copy on another disk) is the owner's alone, whatever the source's mode
// and the umask.
TEST(CopyNewFile, TheCopyIsTheOwnersAloneAndNeverReplacesAFile) {
  TTempFolder folder;
  WriteFile(folder / "source", "whole database");
  ::chmod((folder / "source").c_str(), 0666);
  const mode_t oldMask = ::umask(0);
  CopyNewFile(folder / "source", folder / "copy");
  ::umask(oldMask);
  EXPECT_EQ(ReadFile(folder / "copy"), "whole database");
  EXPECT_EQ(ModeOf(folder / "copy"), 0600u);
  EXPECT_THROW(CopyNewFile(folder / "source", folder / "copy"), TSystemError);
}

TEST(ReplaceFile, AWriteStoppedPartWayLeavesTheOldFileWhole) {
  TTempFolder folder;
  const auto file = folder / "record";
  WriteFile(file, "the old content\n");
  {
    test::TFileSizeLimit limit(4096);
    try {
      ReplaceFile(file, Pattern(10000), 0644);
      ADD_FAILURE() << "a replacement cut short at 4096 bytes was taken as done";
    } catch (const TSystemError& e) {
      EXPECT_EQ(e.Error(), EFBIG) << e.what();
    }
  }
  EXPECT_EQ(ReadFile(file), "the old content\n");
  EXPECT_EQ(Names(folder.Path()), std::vector<std::string>{"record"});
}

TEST(ReplaceFile, AMissingFolderIsTheSystemsOwnError) {
  TTempFolder folder;
  try {
    ReplaceFile(folder / "missing" / "record", "x", 0644);
    ADD_FAILURE() << "no error";
  } catch (const TSystemError& e) {
    EXPECT_STREQ(e.what(), "No such file or directory");
  }
}

TEST(AppendToFile, AppendsAfterWhatIsThere) {
  TTempFolder folder;
  const auto file = folder / "main.log";
  AppendToFile(file, "one\n");
  AppendToFile(file, "two\n");
  EXPECT_EQ(ReadFile(file), "one\ntwo\n");
  EXPECT_THROW(AppendToFile(folder / "missing" / "main.log", "x"), TSystemError);
}

}  // namespace
}  // namespace qv::os
