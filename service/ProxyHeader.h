// The PROXY protocol header (versions 1 and 2) that a load balancer puts before a connection's
// own bytes to name the client it relays. ReadProxyHeader judges the bytes received so far: a
// header still incomplete, a whole one (its length, and the client address it carries), or bytes
// that are no valid header. Strict and bounded: a version 1 line is at most 107 bytes with its
// CR LF; a version 2 header at most kMaxProxyV2Bytes (addresses and TLVs, which are skipped).
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::size_t kMaxProxyV1Bytes = 107;
inline constexpr std::size_t kMaxProxyV2Bytes = 16 + 1024;
inline constexpr std::size_t kMaxProxyHeaderBytes = kMaxProxyV2Bytes;

struct TProxyHeader {
  enum class TState { Incomplete, Complete, Invalid };
  TState State = TState::Incomplete;
  std::size_t Length = 0;  // Complete: the header's bytes; what follows is the relayed stream
  // Complete: the client's address (dotted IPv4, or IPv6 text); nullopt when the header names
  // none (version 2 LOCAL, a health check of the balancer itself; UNKNOWN; an unspecified or
  // non-IP family): the connection's own peer address stands.
  std::optional<std::string> Source;
};

TProxyHeader ReadProxyHeader(std::string_view bytes);

// Whether bytes (at least one) begin like a PROXY header of either version.
bool LooksLikeProxyHeader(std::string_view bytes);

}  // namespace qv
