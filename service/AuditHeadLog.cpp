#include "service/AuditHeadLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "platform/FileDescriptor.h"

namespace qv {
namespace {

constexpr std::string_view kHeadPrefix = "Audit chain head: seq ";
constexpr std::string_view kHashMark = " hash ";
constexpr std::size_t kTimeLength = 24;  // the asctime text before " - "
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kLongestLine = 1024 * 1024;  // a longer line is no head line; it is skipped unread

bool IsHash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Calls visit for each line of text from the last to the first until it returns true.
template <typename F>
bool VisitLinesBackwards(std::string_view text, F&& visit) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = text.rfind('\n', end - 1);
    const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
    if (visit(text.substr(from, end - from))) return true;
    if (start == std::string_view::npos) break;
    end = start;
  }
  return false;
}

}  // namespace

std::string HeadMessage(const audit::TChainHead& head) {
  return std::string(kHeadPrefix) + std::to_string(head.Seq) + std::string(kHashMark) + head.Hash;
}

std::optional<audit::TChainHead> ParseHeadLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < kTimeLength + 3 || line.substr(kTimeLength, 3) != " - " || line.back() != ' ') return std::nullopt;
  std::string_view message = line.substr(kTimeLength + 3, line.size() - kTimeLength - 4);
  if (message.substr(0, kHeadPrefix.size()) != kHeadPrefix) return std::nullopt;
  message.remove_prefix(kHeadPrefix.size());
  const std::size_t mark = message.find(kHashMark);
  if (mark == std::string_view::npos) return std::nullopt;
  audit::TChainHead head;
  const std::string_view seq = message.substr(0, mark);
  const auto [end, error] = std::from_chars(seq.data(), seq.data() + seq.size(), head.Seq);
  if (error != std::errc() || end != seq.data() + seq.size() || seq.empty() || head.Seq < 0) return std::nullopt;
  const std::string_view hash = message.substr(mark + kHashMark.size());
  if (!IsHash(hash)) return std::nullopt;
  head.Hash = std::string(hash);
  return head;
}

std::optional<audit::TChainHead> LastHeadInLog(const std::filesystem::path& logFile) {
  const os::TFileDescriptor log(::open(logFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!log.Valid()) return std::nullopt;
  const int fd = log.Get();
  std::optional<audit::TChainHead> found;
  off_t position = ::lseek(fd, 0, SEEK_END);
  std::string pending;  // the start of a line whose beginning lies before position
  while (position > 0 && !found) {
    const std::size_t size = static_cast<std::size_t>(std::min<off_t>(position, kReadChunk));
    position -= static_cast<off_t>(size);
    std::string chunk(size, '\0');
    if (::pread(fd, chunk.data(), size, position) != static_cast<ssize_t>(size)) break;
    pending.insert(0, chunk);
    // Whole lines are those after the first line end, or all of them at the file's start.
    const std::size_t firstEnd = position == 0 ? std::string::npos : pending.find('\n');
    if (position > 0 && firstEnd == std::string::npos) {
      if (pending.size() > kLongestLine) pending.clear();
      continue;
    }
    const std::size_t whole = firstEnd == std::string::npos ? 0 : firstEnd + 1;
    VisitLinesBackwards(std::string_view(pending).substr(whole), [&](std::string_view line) {
      found = ParseHeadLine(line);
      return found.has_value();
    });
    pending.erase(whole);
  }
  return found;
}

void TAuditHeadLog::Load(const std::filesystem::path& logFile) {
  std::optional<audit::TChainHead> last = LastHeadInLog(logFile);
  std::lock_guard<std::mutex> hold(lock_);
  trusted_ = std::move(last);
  distrusted_ = false;
}

void TAuditHeadLog::Distrust() {
  std::lock_guard<std::mutex> hold(lock_);
  distrusted_ = true;
}

std::optional<audit::TChainHead> TAuditHeadLog::TrustedHead() const {
  std::lock_guard<std::mutex> hold(lock_);
  return trusted_;
}

void TAuditHeadLog::WriteHead(const audit::TChainHead& head, bool newChain) {
  std::lock_guard<std::mutex> hold(lock_);
  writeLog_(HeadMessage(head));
  if (newChain) distrusted_ = false;
  if (!distrusted_) trusted_ = head;
}

void TAuditHeadLog::Note(const std::string& line) { writeLog_(line); }

}  // namespace qv
