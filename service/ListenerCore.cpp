/*
 * Opens an acceptor per binding and applies the connection cap before an accepted socket goes on
 * to onSocket. Stop closes the acceptors, then every registered connection, and waits up to ten
 * seconds for the registry to empty.
 */
#include "service/ListenerCore.h"

#include <boost/asio/error.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "service/Acceptor.h"

namespace qv {
namespace {

constexpr auto kStopWait = std::chrono::seconds(10);

bool DebugOn() {
  // The environment variable is read once per process. Any nonempty value other than "0" turns
  // debug output on, and a later change has no effect.
  static const bool on = [] {
    const char* value = std::getenv("QUORVANE_DEBUG");
    return value && *value && std::strcmp(value, "0") != 0;
  }();
  return on;
}

}  // namespace

void Fail(const boost::system::error_code& ec, const char* what) {
  if (ec == boost::asio::error::operation_aborted || !DebugOn()) return;
  std::fprintf(stderr, "debug: %s: %s\n", what, ec.message().c_str());
}

void TListenerCore::Start(const std::vector<TBinding>& bindings, TOnSocket onSocket, TConnectionCap cap) {
  if (started_) return;
  // The registry is captured by value, so the accept callback keeps the registry alive for as long
  // as the callback itself is kept.
  std::shared_ptr<TConnectionRegistry> registry = registry_;
  acceptors_ = TAcceptorSet::Open(threads_, bindings, [registry, onSocket = std::move(onSocket), cap = std::move(cap)](
                                                          boost::asio::ip::tcp::socket socket, std::string peer) {
    // Counted and closed here, on the accepting thread, before the connection costs anything.
    if (cap.Connections > 0 && registry->Size() >= cap.Connections) {
      boost::system::error_code ignored;
      socket.close(ignored);
      if (cap.Refused) cap.Refused();
      return;
    }
    onSocket(std::move(socket), std::move(peer));
  });
  started_ = true;
}

void TListenerCore::Stop() {
  if (!started_) return;
  started_ = false;
  stopping_ = true;
  // The listening sockets close before the open connections, so the acceptors stop handing on new
  // sockets before CloseAll sweeps the registry.
  acceptors_->Close();
  registry_->CloseAll();
  registry_->WaitEmpty(kStopWait);
}

std::vector<int> TListenerCore::Ports() const {
  return started_ && acceptors_ ? acceptors_->Ports() : std::vector<int>();
}

}  // namespace qv
