// The load of the connection benchmarks: new TLS connections that each POST "/" without a valid
// session and expect the fixed "Not Authorized" document, from client threads that rotate over
// their own loopback source addresses.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "bench/BenchClients.h"
#include "tests/support/TlsClient.h"

namespace qv::bench {

inline const std::string kAnonymousBody = "<r><sessionid>none</sessionid></r>";
inline const std::string kNotAuthorizedReply =
    "<ErrorReply><isSuccess>0</isSuccess><error>Not Authorized</error></ErrorReply>";

// Each client thread rotates over its own source addresses, so the closed connections' TIME_WAIT
// states never run a single address out of ports.
inline std::string SourceFor(int client, long n) {
  return "127.0." + std::to_string(1 + client % 250) + "." + std::to_string(2 + n % 250);
}

// Connections per second that port completes for that many clients over that many seconds; the
// clients accept any certificate, or RSA ones only.
inline TRate MeasureAnonymousConnections(int port, int clients, double seconds,
                                         test::TClientKeys keys = test::TClientKeys::Any) {
  std::vector<long> counters(static_cast<std::size_t>(clients), 0);
  return RunClients(clients, seconds, [&, port](int c) {
    test::TRequest r;
    r.Target = "/";
    r.Body = kAnonymousBody;
    r.SourceAddress = SourceFor(c, counters[static_cast<std::size_t>(c)]++);
    r.Keys = keys;
    const test::THttpResult reply = test::HttpsRequest(port, r);
    return reply.Status == 200 && reply.Body == kNotAuthorizedReply;
  });
}

}  // namespace qv::bench
