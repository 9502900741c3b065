#include "service/HttpListener.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>
#include <stdexcept>

#include "service/Acceptor.h"
#include "service/ConnectionRegistry.h"
#include "service/NetworkThreads.h"

namespace qv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// The version-flexible method with the cipher list "SSLv3", never offering anonymous or null
// suites (with those a man in the middle reads every password). TLS 1.3 suites are configured
// apart from this list and stay on.
constexpr const char* kCipherList = "SSLv3:!aNULL:!eNULL";
constexpr auto kStopWait = std::chrono::seconds(10);
// After the server's close notice, how long the peer may take to answer with its own before the
// connection is closed anyway: the exchange is over, and a client that never answers must not
// hold the connection (nor count as one) until the idle time-out.
constexpr std::chrono::seconds kCloseNoticeWait(1);

std::unique_ptr<ssl::context> MakeTlsContext(const THttpSettings& s) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::single_dh_use);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_cipher_list(native, kCipherList) != 1)
    throw std::runtime_error("Could not set the TLS cipher list");
  SSL_CTX_set_dh_auto(native, 1);
  // Resumption through stateless session tickets only: no server-side store of every session
  // (which would grow with each connection and be swept under a lock).
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_AUTO_CLEAR |
                                             SSL_SESS_CACHE_NO_INTERNAL_STORE);
  // The key file is unencrypted; never ask a terminal for a pass phrase.
  ctx->set_password_callback([](std::size_t, ssl::context::password_purpose) { return std::string(); });

  beast::error_code ec;
  ctx->use_certificate_chain_file(s.CertFile, ec);
  if (ec) throw std::runtime_error("Could not load certificate " + s.CertFile + ": " + ec.message());
  ctx->use_private_key_file(s.KeyFile, ssl::context::pem, ec);
  if (ec) throw std::runtime_error("Could not load private key " + s.KeyFile + ": " + ec.message());
  if (SSL_CTX_check_private_key(native) != 1)
    throw std::runtime_error("The private key " + s.KeyFile + " does not match the certificate " + s.CertFile);
  return ctx;
}

bool Reaches(http::verb method) {
  return method == http::verb::get || method == http::verb::head || method == http::verb::post;
}

}  // namespace

struct THttpListener::Impl : std::enable_shared_from_this<THttpListener::Impl> {
  Impl(TNetworkThreads& t, TGate g, THandler h) : threads(t), gate(std::move(g)), handler(std::move(h)) {}

  void Stop();

  TNetworkThreads& threads;
  TGate gate;
  THandler handler;
  THttpSettings settings;
  std::unique_ptr<ssl::context> tls;
  std::shared_ptr<TAcceptorSet> acceptors;
  std::shared_ptr<TConnectionRegistry> registry = std::make_shared<TConnectionRegistry>();
  std::atomic<bool> stopping{false};
  bool started = false;
};

namespace {

// One application connection, from accept to close. Every step runs on the connection's io
// thread, except a job of the handler, which runs on a worker thread.
class THttpConnection : public std::enable_shared_from_this<THttpConnection> {
 public:
  THttpConnection(std::shared_ptr<THttpListener::Impl> owner, tcp::socket socket, std::string peer)
      : owner_(std::move(owner)), peer_(std::move(peer)), stream_(std::move(socket), *owner_->tls) {}

  void Run() {
    std::weak_ptr<THttpConnection> weak = weak_from_this();
    entry_ = owner_->registry->Add([weak] {
      if (auto self = weak.lock()) asio::post(self->stream_.get_executor(), [self] { self->Close(); });
    });
    asio::dispatch(stream_.get_executor(), beast::bind_front_handler(&THttpConnection::OnRun, shared_from_this()));
  }

 private:
  void ExpireAfterTimeout() {
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(owner_->settings.TimeoutSeconds));
  }

  void OnRun() {
    if (owner_->stopping || peer_.empty()) return Close();
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().set_option(tcp::no_delay(true), ignored);
    ExpireAfterTimeout();
    stream_.async_handshake(ssl::stream_base::server,
                            beast::bind_front_handler(&THttpConnection::OnHandshake, shared_from_this()));
  }

  void OnHandshake(beast::error_code ec) {
    if (ec) return Close();
    bool admitted = false;
    try {
      admitted = owner_->gate(peer_);
    } catch (...) {
      admitted = false;
    }
    if (!admitted) return Shutdown();  // disconnect, with a close notice, without reading or answering
    parser_.emplace();
    parser_->body_limit(owner_->settings.MaxRequestBytes);
    ExpireAfterTimeout();
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&THttpConnection::OnHeader, shared_from_this()));
  }

  void OnHeader(beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit) return Reply({413, "Request Entity Too Large"});
    if (ec) return Close();
    auto& header = parser_->get();
    version_ = header.version();
    if (!Reaches(header.method())) return Reply({501, "Not Implemented"});
    if (auto length = parser_->content_length(); length && *length > owner_->settings.MaxRequestBytes)
      return Reply({413, "Request Entity Too Large"});
    if (beast::iequals(header[http::field::expect], "100-continue")) {
      continue_.emplace(http::status::continue_, version_);
      http::async_write(stream_, *continue_,
                        beast::bind_front_handler(&THttpConnection::OnContinue, shared_from_this()));
      return;
    }
    ReadBody();
  }

  void OnContinue(beast::error_code ec, std::size_t) {
    if (ec) return Close();
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&THttpConnection::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit) return Reply({413, "Request Entity Too Large"});
    if (ec) return Close();
    auto& message = parser_->get();
    head_ = message.method() == http::verb::head;
    THttpRequest request{std::string(message.method_string()), std::string(message.target()),
                         std::string(message[http::field::content_type]), std::move(message.body()), peer_};
    parser_.reset();
    THttpAnswer answer = Answer(std::move(request));
    if (auto* reply = std::get_if<THttpReply>(&answer)) return Reply(std::move(*reply));
    beast::get_lowest_layer(stream_).expires_never();  // the job may take its time
    asio::post(owner_->threads.Workers(), [self = shared_from_this(), job = std::move(std::get<THttpJob>(answer))] {
      THttpReply reply;
      try {
        reply = job();
      } catch (...) {
        reply = {500, "Internal Server Error"};
      }
      asio::post(self->stream_.get_executor(),
                 [self, reply = std::move(reply)]() mutable { self->Reply(std::move(reply)); });
    });
  }

  THttpAnswer Answer(THttpRequest request) {
    try {
      THttpAnswer answer = owner_->handler(std::move(request));
      if (auto* job = std::get_if<THttpJob>(&answer); job && !*job) return THttpReply{500, "Internal Server Error"};
      return answer;
    } catch (...) {
      return THttpReply{500, "Internal Server Error"};
    }
  }

  void Reply(THttpReply reply) {
    response_.emplace();
    response_->result(static_cast<unsigned>(reply.Status));
    response_->version(version_);
    response_->set(http::field::content_type, "text/html");
    response_->set(http::field::connection, "close");
    if (head_) {
      response_->content_length(reply.Body.size());
    } else {
      response_->body() = std::move(reply.Body);
      response_->prepare_payload();
    }
    ExpireAfterTimeout();
    http::async_write(stream_, *response_,
                      beast::bind_front_handler(&THttpConnection::OnWrite, shared_from_this()));
  }

  void OnWrite(beast::error_code ec, std::size_t) {
    if (ec) return Close();
    Shutdown();
  }

  void Shutdown() {
    const std::chrono::seconds timeout(owner_->settings.TimeoutSeconds);
    beast::get_lowest_layer(stream_).expires_after(std::min(kCloseNoticeWait, timeout));
    stream_.async_shutdown(beast::bind_front_handler(&THttpConnection::OnShutdown, shared_from_this()));
  }

  void OnShutdown(beast::error_code) { Close(); }

  void Close() {
    beast::error_code ignored;
    auto& tcpStream = beast::get_lowest_layer(stream_);
    tcpStream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcpStream.close();
  }

  std::shared_ptr<THttpListener::Impl> owner_;
  std::string peer_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  std::unique_ptr<TConnectionRegistry::TEntry> entry_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::empty_body>> continue_;
  std::optional<http::response<http::string_body>> response_;
  unsigned version_ = 11;
  bool head_ = false;
};

}  // namespace

void THttpListener::Impl::Stop() {
  if (!started) return;
  started = false;
  stopping = true;
  acceptors->Close();
  registry->CloseAll();
  registry->WaitEmpty(kStopWait);
}

THttpListener::THttpListener(TNetworkThreads& threads, TGate gate, THandler handler)
    : impl_(std::make_shared<Impl>(threads, std::move(gate), std::move(handler))) {}

THttpListener::~THttpListener() { Stop(); }

void THttpListener::Start(const std::vector<TBinding>& bindings, const THttpSettings& settings) {
  if (impl_->started) return;
  impl_->settings = settings;
  impl_->tls = MakeTlsContext(settings);
  std::weak_ptr<Impl> weak = impl_;
  impl_->acceptors = TAcceptorSet::Open(impl_->threads, bindings, [weak](tcp::socket socket, std::string peer) {
    if (auto impl = weak.lock()) std::make_shared<THttpConnection>(impl, std::move(socket), std::move(peer))->Run();
  });
  impl_->started = true;
}

void THttpListener::Stop() { impl_->Stop(); }

std::size_t THttpListener::OpenConnections() const { return impl_->registry->Size(); }

std::vector<int> THttpListener::Ports() const {
  return impl_->started && impl_->acceptors ? impl_->acceptors->Ports() : std::vector<int>();
}

}  // namespace qv
