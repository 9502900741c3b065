#include "service/LogFile.h"

#include <cstdio>

#include "platform/Files.h"
#include "platform/SystemError.h"

namespace qv {

std::string AsctimeText(const std::tm& t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* day = (t.tm_wday >= 0 && t.tm_wday < 7) ? kDays[t.tm_wday] : "???";
  const char* month = (t.tm_mon >= 0 && t.tm_mon < 12) ? kMonths[t.tm_mon] : "???";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", day, month, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec, 1900 + t.tm_year);
  return buf;
}

std::string FormatLogLine(const std::tm& time, const std::string& message) {
  return AsctimeText(time) + " - " + message + " \n";
}

void TLogFile::SetDir(const std::string& dir) {
  std::lock_guard<std::mutex> hold(LogLock);
  dir_ = dir;
}

std::filesystem::path TLogFile::FilePath() const { return std::filesystem::path(dir_) / "main.log"; }

void TLogFile::Write(const std::string& message) {
  std::lock_guard<std::mutex> hold(LogLock);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string line = FormatLogLine(local, message);
  try {
    os::AppendToFile(FilePath(), line);
  } catch (const os::TSystemError&) {
    // A log folder that is missing or not writable loses the line.
  }
}

}  // namespace qv
