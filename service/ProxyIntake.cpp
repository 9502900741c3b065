/*
 * Waits for the PROXY header on a new connection. Run registers the intake with the listener core
 * and dispatches Start onto the socket's executor, which arms the deadline timer and starts
 * reading. Each read is appended to a buffer the size of the largest header, and the buffer is
 * judged again from its start. A Complete header goes to Finish, which hands on the socket, the
 * client address and any extra bytes. Every other outcome goes to Close, and ended_ lets only one
 * of the two run.
 */
#include "service/ProxyIntake.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "service/ListenerCore.h"

namespace qv {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TProxyIntake::TProxyIntake(tcp::socket socket, std::string peer, std::chrono::seconds deadline, TDone done)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      peer_(std::move(peer)),
      deadline_(deadline),
      done_(std::move(done)) {}

void TProxyIntake::Run(TListenerCore& core) {
  std::weak_ptr<TProxyIntake> weak = weak_from_this();
  // Stop reaches the intake through this callback, which posts Close onto the socket's own
  // executor and keeps only a weak pointer.
  entry_ = core.Register([weak] {
    if (auto self = weak.lock()) asio::post(self->socket_.get_executor(), [self] { self->Close(); });
  });
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->Start(); });
}

void TProxyIntake::Start() {
  if (ended_) return;
  timer_.expires_after(deadline_);
  // A cancel by Finish or Close also completes the wait, with an error code, and is ignored.
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->Close();
  });
  Read();
}

void TProxyIntake::Read() {
  socket_.async_read_some(asio::buffer(buffer_.data() + filled_, buffer_.size() - filled_),
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                            self->OnRead(ec, n);
                          });
}

void TProxyIntake::OnRead(const boost::system::error_code& ec, std::size_t n) {
  if (ended_) return;
  if (ec) {
    Fail(ec, "PROXY header");
    return Close();
  }
  filled_ += n;
  const TProxyHeader header = ReadProxyHeader(std::string_view(buffer_.data(), filled_));
  switch (header.State) {
    case TProxyHeader::TState::Complete: return Finish(header);
    // A full buffer without a whole header can never become one, since it is already as large as
    // the largest header.
    case TProxyHeader::TState::Incomplete: return filled_ < buffer_.size() ? Read() : Close();
    case TProxyHeader::TState::Invalid: return Close();
  }
}

// The connection is handed on before this intake leaves the open connections, so it is counted
// without a gap.
void TProxyIntake::Finish(const TProxyHeader& header) {
  ended_ = true;
  timer_.cancel();
  // Bytes read past the header belong to the relayed stream: 60 bytes read with a 52-byte header
  // leave 8.
  std::string early(buffer_.data() + header.Length, filled_ - header.Length);
  // A header that names no client leaves the connecting peer's own address.
  done_(std::move(socket_), header.Source.value_or(peer_), std::move(early));
  entry_.reset();
}

void TProxyIntake::Close() {
  if (ended_) return;
  ended_ = true;
  timer_.cancel();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  entry_.reset();
}

}  // namespace qv
