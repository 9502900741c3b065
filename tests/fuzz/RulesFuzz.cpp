// Fuzz target: rules.txt reading and the judging of addresses by the rules read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "service/RulesProcessor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  const qv::TRuleSet rules = qv::ParseRules(content, "");
  const auto log = [](const std::string&) {};
  for (const char* address : {"127.0.0.1", "10.0.0.5", "192.168.1.15", "0.0.0.0", "255.255.255.255"}) {
    (void)qv::JudgeConnection(rules, address, log);
  }
  for (const auto& pattern : rules.RejectList) (void)qv::PatternMatches(pattern, "192.168.1.7");
  return 0;
}
