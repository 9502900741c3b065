// main.log lines: the asctime layout, the "%s - %s \n" frame, one append per line, and lines
// held back while the log folder cannot be written.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "service/LogFile.h"
#include "tests/support/TempFolder.h"

namespace qv {
namespace {

std::tm Time(int year, int month, int day, int wday, int h, int m, int s) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_wday = wday;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return t;
}

TEST(LogFile, AsctimeLayout) {
  struct Case {
    std::tm time;
    const char* text;
  } cases[] = {
      {Time(2021, 3, 2, 2, 9, 5, 3), "Tue Mar  2 09:05:03 2021"},  // day padded with a space
      {Time(1999, 12, 31, 5, 23, 59, 59), "Fri Dec 31 23:59:59 1999"},
      {Time(2024, 1, 7, 0, 0, 0, 0), "Sun Jan  7 00:00:00 2024"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AsctimeText(c.time), c.text);
    EXPECT_EQ(AsctimeText(c.time).size(), 24u);
  }
}

TEST(LogFile, LineFrame) {
  EXPECT_EQ(FormatLogLine(Time(2021, 3, 2, 2, 9, 5, 3), "Initializing Quorvane server"),
            "Tue Mar  2 09:05:03 2021 - Initializing Quorvane server \n");
  // the message with a leading space gives two spaces after the dash
  EXPECT_EQ(FormatLogLine(Time(2021, 3, 2, 2, 9, 5, 3), " Quorvane Server stoped."),
            "Tue Mar  2 09:05:03 2021 -  Quorvane Server stoped. \n");
}

TEST(LogFile, WritesOneLinePerMessageWithLocalTime) {
  test::TTempFolder dir;
  TLogFile log(dir.Path().string());
  std::time_t before = std::time(nullptr);
  log.Write("first");
  log.Write("second");
  std::string text = test::ReadFile(dir / "main.log");
  std::regex line(R"(^(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}) - first \n\w{3} .{20} - second \n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, line)) << text;
  std::tm local{};
  localtime_r(&before, &local);
  EXPECT_EQ(m[1].str().substr(20), std::to_string(1900 + local.tm_year));
}

TEST(LogFile, FileCanBeRemovedBetweenLines) {
  test::TTempFolder dir;
  TLogFile log(dir.Path().string());
  log.Write("one");
  std::filesystem::remove(dir / "main.log");
  log.Write("two");
  EXPECT_NE(test::ReadFile(dir / "main.log").find(" - two \n"), std::string::npos);
  EXPECT_EQ(test::ReadFile(dir / "main.log").find("one"), std::string::npos);
}

// A folder that is missing (or read-only, or on a full disk) never loses the start of the story:
// the lines are held back, the event log hears once why, and the first line that can be written
// brings them along; beyond the bound lines are counted, not kept.
TEST(LogFile, LinesThatCannotBeWrittenAreHeldBackAndTheEventLogToldOnce) {
  test::TTempFolder dir;
  std::vector<std::string> events;
  TLogFile log((dir / "logs").string(), [&](const std::string& e) { events.push_back(e); });
  log.Write("first");
  log.Write("second");
  EXPECT_FALSE(std::filesystem::exists(dir / "logs"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("main.log: No such file or directory"), std::string::npos) << events[0];

  std::filesystem::create_directory(dir / "logs");
  log.Write("third");
  const std::string text = test::ReadFile(dir / "logs" / "main.log");
  std::regex held(R"(^.{24} - first \n.{24} - second \n.{24} - The lines above were held back while main.log could not be )"
                  R"(written \(No such file or directory\) \n.{24} - third \n$)");
  EXPECT_TRUE(std::regex_match(text, held)) << text;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[1].find("is written again; 2 held-back lines written"), std::string::npos) << events[1];

  // Past the bound: counted, not kept.
  std::filesystem::remove_all(dir / "logs");
  const std::string big(TLogFile::kHeldBytes / 2, 'x');
  for (int i = 0; i < 4; ++i) log.Write(big);
  std::filesystem::create_directory(dir / "logs");
  log.Write("back");
  EXPECT_NE(test::ReadFile(dir / "logs" / "main.log").find("; 3 more could not be kept"), std::string::npos);
  EXPECT_EQ(events.size(), 4u);
}

TEST(LogFile, ConcurrentLinesNeverInterleave) {
  test::TTempFolder dir;
  TLogFile log(dir.Path().string());
  std::vector<std::thread> writers;
  const std::string payload(200, 'x');
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) log.Write(std::to_string(t) + payload);
    });
  for (auto& w : writers) w.join();
  std::istringstream in(test::ReadFile(dir / "main.log"));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.size(), 24u + 3 + 1 + payload.size() + 1) << line;
  }
  EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace qv
