// Fuzz target: the PROXY header reader, on the whole input and on every prefix of it (as the
// bytes arrive); a whole header never claims more bytes than it was given, nor more than the caps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/ProxyHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (std::size_t n = 0; n <= bytes.size() && n <= qv::kMaxProxyHeaderBytes + 1; ++n) {
    const qv::TProxyHeader header = qv::ReadProxyHeader(bytes.substr(0, n));
    if (header.State == qv::TProxyHeader::TState::Complete &&
        (header.Length > n || header.Length > qv::kMaxProxyHeaderBytes)) {
      std::abort();
    }
  }
  (void)qv::LooksLikeProxyHeader(bytes);
  return 0;
}
