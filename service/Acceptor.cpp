/*
 * Opens listening TCP sockets for the given bindings and runs an accept loop on each. OpenAhead
 * can open sockets early into a process-wide list guarded by aheadLock, recording a failure
 * instead of throwing. TAcceptorSet::Open takes a binding's entry from that list when there is
 * one, otherwise it opens the socket then. Each accepted socket is placed on the next network io
 * context and handed with its peer text to onSocket, and then the loop re-arms. CloseUnusedAhead
 * closes whatever was opened ahead and never taken.
 */
#include "service/Acceptor.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "service/NetworkThreads.h"

namespace qv {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Each failing step throws, naming the step and address:port. make_address accepts only numeric
// addresses, so a host name is refused.
tcp::acceptor OpenOne(const asio::any_io_executor& executor, const TBinding& binding) {
  const std::string where = binding.Address + ":" + std::to_string(binding.Port);
  error_code ec;
  asio::ip::address address = asio::ip::make_address(binding.Address, ec);
  if (ec) throw std::runtime_error("Invalid binding address " + where);
  if (binding.Port < 0 || binding.Port > 65535) throw std::runtime_error("Invalid binding port " + where);

  tcp::endpoint endpoint(address, static_cast<unsigned short>(binding.Port));
  tcp::acceptor acceptor(executor);
  auto fail = [&](const char* step) {
    throw std::runtime_error("Could not " + std::string(step) + " socket " + where + ": " + ec.message());
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) fail("open");
  // reuse_address lets the port be bound again while connections from an earlier run linger in
  // TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) fail("configure");
  acceptor.bind(endpoint, ec);
  if (ec) fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail("listen on");
  return acceptor;
}

struct TOpenedAhead {
  TBinding Binding;
  int Socket = -1;    // the listening socket, or -1 with Failure
  std::string Failure;
};

std::mutex aheadLock;
std::vector<TOpenedAhead> openedAhead;  // guarded by aheadLock

std::optional<TOpenedAhead> TakeOpenedAhead(const TBinding& binding) {
  std::lock_guard<std::mutex> hold(aheadLock);
  const auto it = std::find_if(openedAhead.begin(), openedAhead.end(), [&](const TOpenedAhead& a) {
    return a.Binding.Address == binding.Address && a.Binding.Port == binding.Port;
  });
  if (it == openedAhead.end()) return std::nullopt;
  TOpenedAhead taken = *it;
  openedAhead.erase(it);
  return taken;
}

// The binding's socket opened ahead when there is one, else opened now.
tcp::acceptor OpenOrTake(const asio::any_io_executor& executor, const TBinding& binding) {
  const std::optional<TOpenedAhead> ahead = TakeOpenedAhead(binding);
  if (!ahead) return OpenOne(executor, binding);
  if (ahead->Socket < 0) throw std::runtime_error(ahead->Failure);
  // The protocol given to assign must match the socket's family. The address parsed when the
  // socket was opened, so it parses again here.
  const bool v6 = asio::ip::make_address(binding.Address).is_v6();
  tcp::acceptor acceptor(executor);
  error_code ec;
  acceptor.assign(v6 ? tcp::v6() : tcp::v4(), ahead->Socket, ec);
  if (ec) {
    ::close(ahead->Socket);
    throw std::runtime_error("Could not take socket " + binding.Address + ":" + std::to_string(binding.Port) +
                             ": " + ec.message());
  }
  return acceptor;
}

}  // namespace

void OpenAhead(const std::vector<TBinding>& bindings) {
  asio::io_context io;
  for (const TBinding& binding : bindings) {
    TOpenedAhead ahead{binding, -1, {}};
    try {
      tcp::acceptor acceptor = OpenOne(io.get_executor(), binding);
      // release hands back the descriptor without closing it, so the socket outlives this local
      // io_context.
      ahead.Socket = acceptor.release();
    } catch (const std::exception& e) {
      ahead.Failure = e.what();
    }
    std::lock_guard<std::mutex> hold(aheadLock);
    openedAhead.push_back(std::move(ahead));
  }
}

void CloseUnusedAhead() {
  std::lock_guard<std::mutex> hold(aheadLock);
  for (const TOpenedAhead& ahead : openedAhead) {
    if (ahead.Socket >= 0) ::close(ahead.Socket);
  }
  openedAhead.clear();
}

std::shared_ptr<TAcceptorSet> TAcceptorSet::Open(TNetworkThreads& threads, const std::vector<TBinding>& bindings,
                                                 TOnSocket onSocket) {
  // Accepting starts only after every binding has opened. If one throws, the acceptors opened so
  // far are destroyed with the set.
  std::shared_ptr<TAcceptorSet> set(new TAcceptorSet(threads, std::move(onSocket)));
  for (const TBinding& binding : bindings) {
    set->acceptors_.push_back(std::make_shared<tcp::acceptor>(OpenOrTake(threads.Io().get_executor(), binding)));
    // The port is read back from the socket, so a binding with port 0 records the port the system
    // chose.
    set->ports_.push_back(set->acceptors_.back()->local_endpoint().port());
  }
  for (std::size_t i = 0; i < set->acceptors_.size(); ++i)
    asio::post(set->acceptors_[i]->get_executor(), [set, i] { set->Accept(i); });
  return set;
}

void TAcceptorSet::Accept(std::size_t index) {
  std::shared_ptr<tcp::acceptor> acceptor = acceptors_[index];
  auto peer = std::make_shared<tcp::endpoint>();
  // The accepted connection's socket gets the next io context, spreading connections over threads
  // while accepting stays on the acceptor's own context.
  const asio::any_io_executor connectionIo = threads_.NextIo().get_executor();
  acceptor->async_accept(connectionIo, *peer, [self = shared_from_this(), index, acceptor, peer](
                                                  error_code ec, tcp::socket socket) {
    // The handler holds self, acceptor and peer so they outlive the pending accept. After Close,
    // an aborted or late completion ends the loop without re-arming.
    if (ec == asio::error::operation_aborted || self->closing_ || !acceptor->is_open()) return;
    if (!ec) {
      self->onSocket_(std::move(socket), PeerText(*peer));
      // The loop re-arms only after onSocket returns, so each acceptor hands over one connection
      // at a time.
      self->Accept(index);
      return;
    }
    // Out of descriptors or similar: wait a moment instead of spinning.
    auto timer = std::make_shared<asio::steady_timer>(acceptor->get_executor(), std::chrono::milliseconds(100));
    timer->async_wait([self, index, timer](error_code) {
      if (!self->closing_) self->Accept(index);
    });
  });
}

void TAcceptorSet::Close() {
  // exchange makes only the first call post the closes; later calls return at once.
  if (closing_.exchange(true)) return;
  std::vector<std::future<void>> closed;
  for (auto& acceptor : acceptors_) {
    auto done = std::make_shared<std::promise<void>>();
    closed.push_back(done->get_future());
    // Closing on the acceptor's own executor keeps it off the thread that runs its handlers. A
    // pending accept then completes with operation_aborted.
    asio::post(acceptor->get_executor(), [acceptor, done] {
      error_code ignored;
      acceptor->close(ignored);
      done->set_value();
    });
  }
  // The wait is at most 10 seconds per acceptor. If that executor is not running, Close returns
  // with the close still queued.
  for (auto& f : closed) f.wait_for(std::chrono::seconds(10));
}

std::string PeerText(const tcp::endpoint& peer) {
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

}  // namespace qv
