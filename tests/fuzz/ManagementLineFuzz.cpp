// Fuzz target: the management port's command line matching and reply formatting.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/ManagementListener.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<qv::TManagementCommand> commands = {
      {"USERSSTATUS", [](const std::vector<std::string>& p) {
         if (p.empty()) throw std::runtime_error("No password");
         return qv::TCommandReply{200, {"0"}};
       }},
      {"USERSRELOAD", [](const std::vector<std::string>& p) { return qv::TCommandReply{201, {"Authorization failed"}}; }},
      {"RULESRELOAD", [](const std::vector<std::string>& p) { return qv::TCommandReply{200, {"Done"}}; }},
  };
  const std::string line(reinterpret_cast<const char*>(data), size);
  const std::string reply = qv::AnswerCommandLine(commands, line);
  // Every reply ends with a line end; the last line carries "ccc " with a space.
  if (reply.size() < 6 || reply.substr(reply.size() - 2) != "\r\n") __builtin_trap();
  return 0;
}
