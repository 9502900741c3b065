// What both listeners share: the listening sockets (one acceptor per binding), the list of open
// connections that "USERSSTATUS" counts and that stopping closes, an optional cap on the open
// connections (a socket past it is closed at once, before anything is read from it), and how
// network errors are reported. Each listener keeps only the steps of its own protocol.
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/Binding.h"
#include "service/ConnectionRegistry.h"

namespace qv {

class TAcceptorSet;
class TNetworkThreads;

// A network error of one connection, reported at debug level (on standard error while the
// environment variable QUORVANE_DEBUG is set): a client that goes away is no news for the log,
// but whoever chases a network problem can see every one. Cancelled operations are not reported.
void Fail(const boost::system::error_code& ec, const char* what);

struct TConnectionCap {
  std::size_t Connections = 0;     // 0: no cap
  std::function<void()> Refused;   // called on the accepting thread for each socket closed at once
};

class TListenerCore {
 public:
  using TOnSocket = std::function<void(boost::asio::ip::tcp::socket socket, std::string peer)>;

  explicit TListenerCore(TNetworkThreads& threads) : threads_(threads) {}
  ~TListenerCore() { Stop(); }
  TListenerCore(const TListenerCore&) = delete;
  TListenerCore& operator=(const TListenerCore&) = delete;

  // Opens every binding and starts accepting; each accepted socket within the cap goes to
  // onSocket. Throws std::runtime_error with the failure's text; then nothing is left open.
  void Start(const std::vector<TBinding>& bindings, TOnSocket onSocket, TConnectionCap cap = {});
  // Closes the listening sockets and every open connection; waits (bounded) until they are gone.
  void Stop();

  bool Started() const { return started_; }
  bool Stopping() const { return stopping_; }
  TNetworkThreads& Threads() { return threads_; }

  // Registers a connection; close is called (from any thread) to end it when the listener stops.
  std::unique_ptr<TConnectionRegistry::TEntry> Register(std::function<void()> close) {
    return registry_->Add(std::move(close));
  }
  std::size_t OpenConnections() const { return registry_->Size(); }
  // The bound port of each binding, in binding order (the real port where 0 was asked for).
  std::vector<int> Ports() const;

 private:
  TNetworkThreads& threads_;
  std::shared_ptr<TAcceptorSet> acceptors_;
  std::shared_ptr<TConnectionRegistry> registry_ = std::make_shared<TConnectionRegistry>();
  std::atomic<bool> stopping_{false};
  bool started_ = false;
};

}  // namespace qv
