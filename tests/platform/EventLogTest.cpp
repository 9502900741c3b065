/*
 * Checks the event log file named by the QUORVANE_EVENTLOG environment variable. Each WriteEvent
 * call appends one tab-separated line of source, type, two numbers and text, with line breaks and
 * tabs in the text turned into spaces. Lines from writers on several threads at once never mix.
 */
#include "platform/EventLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempFolder.h"

namespace qv {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class EventLogFile : public ::testing::Test {
 protected:
  // The variable points WriteEvent at a file in this test's own temporary folder; TearDown clears
  // it again.
  void SetUp() override { ::setenv("QUORVANE_EVENTLOG", (folder_ / "events.log").c_str(), 1); }
  void TearDown() override { ::unsetenv("QUORVANE_EVENTLOG"); }
  std::string Content() const { return test::ReadFile(folder_ / "events.log"); }

  test::TTempFolder folder_;
};

TEST_F(EventLogFile, AppendsOneTabSeparatedLinePerEntry) {
  WriteEvent(EventType::Information, 0, 2, "Starting Quorvane service");
  WriteEvent(EventType::Error, 0, 0, "Service failed on start: 'x' is not a valid integer value");
  WriteEvent(EventType::Information, 3, 17, "two\nlines\tand a tab");
  WriteEvent(EventType::Warning, 0, 3, "Audit trail: the chain differs");
  EXPECT_EQ(Content(),
            "QuorvaneServer\tinformation\t0\t2\tStarting Quorvane service\n"
            "QuorvaneServer\terror\t0\t0\tService failed on start: 'x' is not a valid integer value\n"
            "QuorvaneServer\tinformation\t3\t17\ttwo lines and a tab\n"
            "QuorvaneServer\twarning\t0\t3\tAudit trail: the chain differs\n");
}

TEST_F(EventLogFile, ConcurrentWritersNeverInterleaveLines) {
  const int threads = 8;
  const int perThread = 200;
  // Each line is a 31-byte prefix, one digit for the thread (0 to 7) and 300 payload bytes, 332
  // bytes in all, so a torn or merged write shows as a wrong length.
  const std::string payload(300, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) WriteEvent(EventType::Information, 0, 2, std::to_string(t) + payload);
    });
  }
  for (auto& w : writers) w.join();
  const auto lines = Lines(Content());
  // 8 threads of 200 entries give 1600 lines; two writes merged onto one line would lower the
  // count.
  ASSERT_EQ(lines.size(), static_cast<size_t>(threads * perThread));
  for (const auto& line : lines) {
    ASSERT_EQ(line.rfind("QuorvaneServer\tinformation\t0\t2\t", 0), 0u) << line;
    ASSERT_EQ(line.size(), std::string("QuorvaneServer\tinformation\t0\t2\t").size() + 1 + payload.size());
  }
}

}  // namespace
}  // namespace qv
