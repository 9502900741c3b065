// The log writer behind TQVServer::WriteLog: main.log in the log folder, one line per message in
// the layout "<asctime> - <message> \n". Each line is one exclusive open, append and close under
// LogLock, so the file can be read, moved or deleted between lines. A file that cannot be opened
// (folder missing or not writable) loses the line silently.
#pragma once
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>

namespace qv {

// The 24-character classic asctime layout without a line end: "Tue Mar  2 09:05:03 2021".
std::string AsctimeText(const std::tm& time);

// One main.log line: time text, " - ", message, one space and "\n".
std::string FormatLogLine(const std::tm& time, const std::string& message);

class TLogFile {
 public:
  explicit TLogFile(std::string dir) : dir_(std::move(dir)) {}

  // Set before the listeners run (start sequence); read by every writer afterwards.
  void SetDir(const std::string& dir);
  const std::string& Dir() const { return dir_; }
  std::filesystem::path FilePath() const;

  // Appends one line stamped with the current local time.
  void Write(const std::string& message);

 private:
  std::string dir_;
  std::mutex LogLock;  // one line = one exclusive open/append/close; taken after SessionLock
};

}  // namespace qv
