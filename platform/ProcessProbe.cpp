#include "platform/ProcessProbe.h"

#include <fstream>
#include <sstream>
#include <string>

namespace qv::scm {

std::optional<unsigned long long> ProcessStartTime(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // "pid (comm) state ppid ..." - comm may hold spaces and parentheses, so read after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X" || state == "x") return std::nullopt;
  // Fields 4..21 come before the start time (field 22).
  std::string skip;
  for (int field = 4; field <= 21; ++field) fields >> skip;
  unsigned long long start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

bool ProcessAlive(pid_t pid, unsigned long long startTime) {
  const auto actual = ProcessStartTime(pid);
  return actual && (startTime == 0 || *actual == startTime);
}

}  // namespace qv::scm
