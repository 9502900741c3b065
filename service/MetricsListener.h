// TMetricsListener: the optional metrics endpoint, plain HTTP on bindings of its own (never the
// application's TLS listener), for a monitoring system to scrape. It answers "GET /metrics" (and
// HEAD) with the text its owner makes, 404 for every other path and 405 for other methods, one
// request per connection. It is small and bounded: a request head of at most 8 KiB and no body,
// sent within kHeadTimeout; at most kConnections connections at once (one more is closed at once),
// so that clients which connect and say nothing hold a slot for two seconds and need many slots to
// keep a scrape out; each connection ended after kTimeout; the text made on a thread of its own
// (it may read the database) with at most kWaiting scrapes waiting for it (past that: 503), so a
// scrape never holds up an io thread. With a list of allowed addresses, a connection from any
// other address is closed at once, unread.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/AddressRanges.h"
#include "service/Binding.h"

namespace qv {

class TNetworkThreads;

class TMetricsListener {
 public:
  static constexpr std::size_t kConnections = 64;
  static constexpr std::size_t kWaiting = 2;
  static constexpr std::size_t kHeadBytes = 8 * 1024;
  static constexpr std::chrono::seconds kHeadTimeout{2};
  static constexpr std::chrono::seconds kTimeout{10};
  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

  // render: makes the exposition text; runs on the listener's own thread and may throw (500).
  TMetricsListener(TNetworkThreads& threads, std::function<std::string()> render);
  ~TMetricsListener();
  TMetricsListener(const TMetricsListener&) = delete;
  TMetricsListener& operator=(const TMetricsListener&) = delete;

  // Opens every binding and starts accepting, from the addresses in allowed only unless it is
  // empty; throws std::runtime_error, leaving nothing open.
  void Start(const std::vector<TBinding>& bindings, const TAddressRanges& allowed = {});
  // Closes the listening sockets and every open connection; waits for a text being made.
  void Stop();

  std::vector<int> Ports() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv
