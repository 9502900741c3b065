// The listening side shared by both listeners: one acceptor per binding on the first io thread,
// handing every new socket, placed on the next io thread in turn, to the listener. Included by
// the listener core, and by the server for the sockets opened ahead.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/Binding.h"

namespace qv {

class TNetworkThreads;

class TAcceptorSet : public std::enable_shared_from_this<TAcceptorSet> {
 public:
  // Gets each accepted socket with the peer's address.
  using TOnSocket = std::function<void(boost::asio::ip::tcp::socket socket, std::string peer)>;

  // Opens and listens on every binding, then starts accepting. Throws std::runtime_error naming
  // the binding and the system's reason (address not local, port in use, address unreadable);
  // then nothing stays open.
  static std::shared_ptr<TAcceptorSet> Open(TNetworkThreads& threads, const std::vector<TBinding>& bindings,
                                            TOnSocket onSocket);

  // Closes every listening socket; returns when they are closed.
  void Close();

  std::vector<int> Ports() const { return ports_; }

 private:
  TAcceptorSet(TNetworkThreads& threads, TOnSocket onSocket) : threads_(threads), onSocket_(std::move(onSocket)) {}
  void Accept(std::size_t index);

  TNetworkThreads& threads_;
  TOnSocket onSocket_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
  std::vector<int> ports_;
  std::atomic<bool> closing_{false};
};

// Listening sockets opened ahead of the listeners, while the process may still bind ports below
// 1024 (before it gives that right up): each listener that opens one of these bindings later takes
// the socket made for it, or the failure met in making it. CloseUnusedAhead closes those no
// listener took (a listener that did not start), so no port is left listening unserved.
void OpenAhead(const std::vector<TBinding>& bindings);
void CloseUnusedAhead();

// The peer's address in dotted text (an IPv4-mapped IPv6 address in its IPv4 form).
std::string PeerText(const boost::asio::ip::tcp::endpoint& peer);

}  // namespace qv
