// An address and port a listener is to open, as recorded before activation.
#pragma once
#include <string>

namespace qv {

struct TBinding {
  std::string Address;  // dotted IPv4 (or IPv6) text
  int Port = 0;         // 0 lets the system choose a free port
};

}  // namespace qv
