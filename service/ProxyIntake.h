// TProxyIntake: the first step of a connection from a trusted load balancer. Its PROXY header is
// read before anything else happens on the connection, bounded in size by the header's own limits
// and in time by a deadline. A whole header hands the socket on with the client address it
// carries (the peer's own for a header that names none) and the bytes read past the header, which
// belong to the relayed stream; anything else (no header, a malformed or oversize one, the
// deadline passed, the peer gone, the listener stopping) closes the socket. While it waits, the
// connection counts among the listener's open connections.
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "service/ConnectionRegistry.h"
#include "service/ProxyHeader.h"

namespace qv {

class TListenerCore;

class TProxyIntake : public std::enable_shared_from_this<TProxyIntake> {
 public:
  using TDone = std::function<void(boost::asio::ip::tcp::socket socket, std::string client, std::string early)>;

  // done runs on the socket's io thread, at most once.
  TProxyIntake(boost::asio::ip::tcp::socket socket, std::string peer, std::chrono::seconds deadline, TDone done);

  // Registers with the listener and starts reading.
  void Run(TListenerCore& core);

 private:
  void Start();
  void Read();
  void OnRead(const boost::system::error_code& ec, std::size_t n);
  void Finish(const TProxyHeader& header);
  void Close();

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  std::string peer_;
  std::chrono::seconds deadline_;
  TDone done_;
  std::unique_ptr<TConnectionRegistry::TEntry> entry_;
  std::array<char, kMaxProxyHeaderBytes> buffer_{};
  std::size_t filled_ = 0;
  bool ended_ = false;
};

}  // namespace qv
