// The log writer behind TQVServer::WriteLog: main.log in the log folder, one line per message in
// the layout "<asctime> - <message> \n". Each line is one exclusive open, append and close under
// LogLock, so the file can be read, moved or deleted between lines. A line that cannot be written
// (folder missing or not writable, disk full) is never half written: it is held back in memory
// (up to kHeldBytes; beyond that lines are lost and counted), the first failure goes to the event
// log with its reason, and the next line that can be written brings the held ones along with a
// line that says what happened; the event log hears that too. Nothing needs a restart for that:
// every line tries anew.
#pragma once
#include <ctime>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace qv {

// The 24-character classic asctime layout without a line end: "Tue Mar  2 09:05:03 2021".
std::string AsctimeText(const std::tm& time);

// One main.log line: time text, " - ", message, one space and "\n".
std::string FormatLogLine(const std::tm& time, const std::string& message);

class TLogFile {
 public:
  static constexpr std::size_t kHeldBytes = 256 * 1024;

  using TEvent = std::function<void(const std::string&)>;
  // event: where the losses are reported (the event log as a warning when not given).
  explicit TLogFile(std::string dir, TEvent event = {});

  // Set before the listeners run (start sequence); read by every writer afterwards.
  void SetDir(const std::string& dir);
  const std::string& Dir() const { return dir_; }
  std::filesystem::path FilePath() const;

  // Appends one line stamped with the current local time.
  void Write(const std::string& message);

 private:
  std::string dir_;
  TEvent event_;
  // Under LogLock: the lines not written since the last one that was, those of them held back,
  // and why the first could not be written.
  std::size_t failed_ = 0;
  std::size_t heldLines_ = 0;
  std::string held_;
  std::string reason_;
  std::mutex LogLock;  // one line = one exclusive open/append/close; taken after SessionLock
};

}  // namespace qv
