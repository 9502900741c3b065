/*
 * Keeps the audit chain's trusted head and its remembered findings outside the database. Head
 * lines go to main.log through writeLog_ and to the system event log, and the trusted head and
 * findings are written whole into a state file. Load runs first. It takes the state file's head
 * or, when that file has none, the last head line found by scanning main.log backwards. Trust and
 * Save expect lock_ to be held by the caller, which is WriteHead, Acknowledge or Remember.
 * Findings stop WriteHead from trusting new heads until Acknowledge clears them, except for a new
 * chain.
 */
#include "service/AuditHeadLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include <algorithm>

#include "platform/EventLog.h"
#include "platform/FileDescriptor.h"
#include "platform/Files.h"

namespace qv {
namespace {

constexpr std::string_view kHeadPrefix = "Audit chain head: seq ";
constexpr std::string_view kHashMark = " hash ";
constexpr std::size_t kTimeLength = 24;  // the asctime text before " - "
constexpr std::size_t kReadChunk = 64 * 1024;
// While reading backwards, a run of text longer than this with no line end in it is dropped, so
// one overlong line cannot grow pending without bound.
constexpr std::size_t kLongestLine = 1024 * 1024;
constexpr std::size_t kLongestState = 1024 * 1024;  // more is cut off: the file is ours, a few lines  // a longer line is no head line; it is skipped unread

// Only exactly 64 characters of 0-9 and lowercase a-f pass, so uppercase digits or trailing text
// make the whole head or trusted line unreadable.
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
    // For "a\nb", end=3 finds the '\n' at 1 and visits "b", then end=1 finds none and visits "a".
    // A trailing line end yields an empty last line first.
    const std::size_t start = text.rfind('\n', end - 1);
    const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
    if (visit(text.substr(from, end - from))) return true;
    if (start == std::string_view::npos) break;
    end = start;
  }
  return false;
}

}  // namespace

// For seq 7 this gives "Audit chain head: seq 7 hash " followed by the 64 digits, the message that
// ParseHeadLine expects after the time and " - ".
std::string HeadMessage(const audit::TChainHead& head) {
  return std::string(kHeadPrefix) + std::to_string(head.Seq) + std::string(kHashMark) + head.Hash;
}

std::optional<audit::TChainHead> ParseHeadLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // A main.log line is a 24-character time, " - ", the message and one trailing space, so anything
  // shorter than 27 characters or without that space is not a head line.
  if (line.size() < kTimeLength + 3 || line.substr(kTimeLength, 3) != " - " || line.back() != ' ') return std::nullopt;
  // The length drops the 3 separator characters and the trailing space, so message ends exactly at
  // the hash.
  std::string_view message = line.substr(kTimeLength + 3, line.size() - kTimeLength - 4);
  if (message.substr(0, kHeadPrefix.size()) != kHeadPrefix) return std::nullopt;
  message.remove_prefix(kHeadPrefix.size());
  const std::size_t mark = message.find(kHashMark);
  if (mark == std::string_view::npos) return std::nullopt;
  audit::TChainHead head;
  const std::string_view seq = message.substr(0, mark);
  const auto [end, error] = std::from_chars(seq.data(), seq.data() + seq.size(), head.Seq);
  // A minus sign passes from_chars when Seq is signed, so head.Seq < 0 is what refuses "-3".
  // Trailing characters fail the end check.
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
  // If lseek fails it returns -1, the loop never runs and the result is nullopt.
  off_t position = ::lseek(fd, 0, SEEK_END);
  std::string pending;  // the start of a line whose beginning lies before position
  while (position > 0 && !found) {
    const std::size_t size = static_cast<std::size_t>(std::min<off_t>(position, kReadChunk));
    position -= static_cast<off_t>(size);
    std::string chunk(size, '\0');
    // A short read or an error ends the scan with whatever head was found so far.
    if (::pread(fd, chunk.data(), size, position) != static_cast<ssize_t>(size)) break;
    pending.insert(0, chunk);
    // Whole lines are those after the first line end, or all of them at the file's start.
    const std::size_t firstEnd = position == 0 ? std::string::npos : pending.find('\n');
    // With no line end yet, pending is the middle of a single line, so the next earlier chunk is
    // read before anything is parsed.
    if (position > 0 && firstEnd == std::string::npos) {
      if (pending.size() > kLongestLine) pending.clear();
      continue;
    }
    const std::size_t whole = firstEnd == std::string::npos ? 0 : firstEnd + 1;
    VisitLinesBackwards(std::string_view(pending).substr(whole), [&](std::string_view line) {
      found = ParseHeadLine(line);
      return found.has_value();
    });
    // Only the possibly partial first line stays, and the earlier chunk is prepended to it on the
    // next pass.
    pending.erase(whole);
  }
  return found;
}

std::string AuditStateText(const TAuditState& state) {
  // Line breaks and tabs become spaces, so each finding stays on one line and keeps exactly three
  // tab-separated fields for ParseAuditState.
  auto oneLine = [](std::string text) {
    for (char& c : text) {
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    return text;
  };
  std::string text;
  if (state.Trusted) text += "trusted " + std::to_string(state.Trusted->Seq) + " " + state.Trusted->Hash + "\n";
  for (const audit::TFinding& f : state.Findings) {
    text += "finding " + oneLine(f.Kind) + "\t" + oneLine(f.Key) + "\t" + oneLine(f.Detail) + "\n";
  }
  return text;
}

TAuditState ParseAuditState(std::string_view text) {
  TAuditState state;
  std::size_t from = 0;
  while (from < text.size()) {
    // When no line end follows, find returns npos and min clips it to the text's size, so a last
    // line without '\n' is still read. from then passes the size and the loop ends.
    const std::size_t end = std::min(text.find('\n', from), text.size());
    const std::string_view line = text.substr(from, end - from);
    from = end + 1;
    if (line.starts_with("trusted ")) {
      const std::string_view rest = line.substr(8);
      const std::size_t space = rest.find(' ');
      if (space == std::string_view::npos) continue;
      audit::TChainHead head;
      const auto [p, error] = std::from_chars(rest.data(), rest.data() + space, head.Seq);
      if (error != std::errc() || p != rest.data() + space || !IsHash(rest.substr(space + 1))) continue;
      head.Hash = std::string(rest.substr(space + 1));
      // A later readable trusted line replaces an earlier one.
      state.Trusted = head;
    } else if (line.starts_with("finding ")) {
      const std::string_view rest = line.substr(8);
      const std::size_t a = rest.find('\t');
      // For "k\tkey\tdetail", a=1 and b=5, giving Kind "k", Key "key" and Detail "detail". Tabs
      // after b stay in the detail.
      const std::size_t b = a == std::string_view::npos ? a : rest.find('\t', a + 1);
      if (b == std::string_view::npos) continue;
      state.Findings.push_back(
          {std::string(rest.substr(0, a)), std::string(rest.substr(a + 1, b - a - 1)), std::string(rest.substr(b + 1))});
    }
  }
  return state;
}

void TAuditHeadLog::Load(const std::filesystem::path& logFile, const std::filesystem::path& stateFile) {
  std::optional<TAuditState> state;
  if (!stateFile.empty()) {
    // O_NOFOLLOW makes a symbolic link at the path fail to open. Any failed open counts as no
    // state file.
    const os::TFileDescriptor file(::open(stateFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.Valid()) {
      // At most 1 MiB is read, and anything beyond it is ignored.
      std::string text(kLongestState, '\0');
      text.resize(os::ReadUpTo(file.Get(), text.data(), text.size()));
      state = ParseAuditState(text);
    }
  }
  // A state file with findings but no trusted line still falls back to main.log's last head, while
  // its findings are kept.
  std::optional<audit::TChainHead> last = state && state->Trusted ? state->Trusted : LastHeadInLog(logFile);
  std::vector<audit::TFinding> findings = state ? state->Findings : std::vector<audit::TFinding>{};
  {
    // The lock is held only while the loaded values are assigned. The warning is written after it
    // is released.
    std::lock_guard<std::mutex> hold(lock_);
    stateFile_ = stateFile;
    trusted_ = std::move(last);
    remembered_ = findings;
  }
  if (findings.empty()) return;
  std::string list;
  // The list reads as "<kind> <key>" entries joined by ", ".
  for (const audit::TFinding& f : findings) list += (list.empty() ? "" : ", ") + f.Kind + " " + f.Key;
  const std::string warning = "Audit trail warning: " + std::to_string(findings.size()) +
                              (findings.size() == 1 ? " finding awaits" : " findings await") +
                              " an administrator's acknowledgement (/AcknowledgeAuditFinding): " + list;
  writeLog_(warning);
  WriteEvent(EventType::Warning, 0, 2, warning);
}

void TAuditHeadLog::Distrust(const std::string& problem) {
  // Without a trusted head there is nothing to distrust, so nothing is remembered.
  std::optional<audit::TChainHead> trusted = TrustedHead();
  if (!trusted) return;
  // The key is the trusted seq. Remember skips a finding whose kind and key it already holds, so
  // the same problem found every interval against one head is stored and saved once.
  Remember({{"audit-head", std::to_string(trusted->Seq), problem}});
}

bool TAuditHeadLog::Distrusted() const {
  // Any remembered finding counts, not only an audit-head one.
  std::lock_guard<std::mutex> hold(lock_);
  return !remembered_.empty();
}

std::optional<audit::TChainHead> TAuditHeadLog::TrustedHead() const {
  std::lock_guard<std::mutex> hold(lock_);
  return trusted_;
}

void TAuditHeadLog::Trust(const audit::TChainHead& head) {
  const std::string line = HeadMessage(head);
  writeLog_(line);
  WriteEvent(EventType::Information, 0, 3, line);
  // trusted_ is assigned without taking lock_ here, because both callers already hold it.
  trusted_ = head;
  Save();
}

void TAuditHeadLog::WriteHead(const audit::TChainHead& head, bool newChain) {
  std::lock_guard<std::mutex> hold(lock_);
  // A new chain is trusted even while findings remain. Otherwise the head is only noted as not
  // written, and trusted_ keeps the old head.
  if (newChain || remembered_.empty()) {
    Trust(head);
    return;
  }
  writeLog_("Audit chain head not written: the trail has findings an administrator has not acknowledged (seq " +
            std::to_string(head.Seq) + " hash " + head.Hash + ")");
}

void TAuditHeadLog::Note(const std::string& line) { writeLog_(line); }

void TAuditHeadLog::Remember(const std::vector<audit::TFinding>& findings) {
  std::lock_guard<std::mutex> hold(lock_);
  bool added = false;
  for (const audit::TFinding& f : findings) {
    // Only findings that audit::Remembered accepts are kept.
    if (!audit::Remembered(f)) continue;
    const bool known = std::any_of(remembered_.begin(), remembered_.end(),
                                   [&](const audit::TFinding& r) { return r.Kind == f.Kind && r.Key == f.Key; });
    if (known) continue;
    remembered_.push_back(f);
    added = true;
    if (f.Kind != "audit-head") {  // the watch has said so already for a head
      const std::string warning = "Audit trail warning: " + f.Kind + " " + f.Key + ": " + f.Detail;
      writeLog_(warning);
      WriteEvent(EventType::Warning, 0, 2, warning);
    }
  }
  // The state file is rewritten only when a finding was actually added.
  if (added) Save();
}

std::vector<audit::TFinding> TAuditHeadLog::Remembered() const {
  std::lock_guard<std::mutex> hold(lock_);
  return remembered_;
}

void TAuditHeadLog::Acknowledge(const audit::TChainHead& head) {
  std::lock_guard<std::mutex> hold(lock_);
  // Every finding is dropped, and Trust then saves the empty list together with the new head.
  remembered_.clear();
  writeLog_("Audit findings acknowledged; the chain is trusted from seq " + std::to_string(head.Seq));
  Trust(head);
}

// A state file that cannot be written is said in main.log; what it held stays in memory.
void TAuditHeadLog::Save() {
  // An empty stateFile_, as Load leaves it when given none, keeps everything in memory only.
  if (stateFile_.empty()) return;
  try {
    // The whole file is replaced with mode 0600 on each save.
    os::ReplaceFile(stateFile_, AuditStateText({trusted_, remembered_}), 0600);
  } catch (const std::exception& e) {
    writeLog_("Audit state not written to " + stateFile_.string() + ": " + e.what());
  }
}

}  // namespace qv
