/*
 * Appends timestamped lines to main.log in the set folder, with one whole-file append per Write,
 * all under LogLock. While appends throw, new lines collect in held_ up to kHeldBytes, and only
 * the first failure goes to event_. The next append that succeeds writes the held lines, a summary
 * line and the new line together, then reports the recovery and clears the failure state.
 */
#include "service/LogFile.h"

#include <cstdio>

#include "platform/EventLog.h"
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
  // %3d pads the day to three columns: tm_mday 2 gives "Mar  2", and tm_mday 21 gives "Mar 21".
  std::snprintf(buf, sizeof buf, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", day, month, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec, 1900 + t.tm_year);
  return buf;
}

std::string FormatLogLine(const std::tm& time, const std::string& message) {
  return AsctimeText(time) + " - " + message + " \n";
}

TLogFile::TLogFile(std::string dir, TEvent event) : dir_(std::move(dir)), event_(std::move(event)) {
  // An empty callback falls back to an event-log warning, so event_ can be called without a check.
  if (!event_) event_ = [](const std::string& text) { WriteEvent(EventType::Warning, 0, 2, text); };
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
  std::string text = held_;
  // Counts lines dropped at the kHeldBytes cap. Each failed call counts in failed_ and only the
  // kept ones in heldLines_, so 3 failures with 2 kept give 1.
  const std::size_t lost = failed_ - heldLines_;
  if (failed_ > 0) {
    text += FormatLogLine(local, "The lines above were held back while main.log could not be written (" + reason_ + ")" +
                                     (lost > 0 ? "; " + std::to_string(lost) + " more could not be kept" : ""));
  }
  text += line;
  try {
    os::AppendWholeToFile(FilePath(), text);
  } catch (const os::TSystemError& e) {
    if (failed_++ == 0) {
      reason_ = e.what();
      event_("Cannot write " + FilePath().string() + ": " + reason_ + "; its lines are held back until it can be written");
    }
    // Only the line itself is held; the summary is rebuilt from the counts on the next try.
    if (held_.size() + line.size() <= kHeldBytes) {
      held_ += line;
      ++heldLines_;
    }
    return;
  }
  if (failed_ > 0) {
    event_(FilePath().string() + " is written again; " + std::to_string(heldLines_) + " held-back lines written" +
           (lost > 0 ? ", " + std::to_string(lost) + " lost" : "") + " (" + reason_ + ")");
    failed_ = heldLines_ = 0;
    held_.clear();
    reason_.clear();
  }
}

}  // namespace qv
