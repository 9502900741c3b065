#include "service/HttpListener.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <optional>
#include <stdexcept>

#include "platform/FileDescriptor.h"
#include "service/ByteBudget.h"
#include "service/ListenerCore.h"
#include "service/ProxyHeader.h"
#include "service/ProxyIntake.h"

namespace qv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// TLS 1.2 suites: ECDHE with AES-GCM or ChaCha20 first, ECDHE with AES-CBC after them for older
// clients, each signed by ECDSA or RSA (ECDSA first, where there is an ECDSA certificate);
// nothing without forward secrecy (static RSA key exchange), nothing anonymous or null. TLS 1.3
// suites are configured apart from this list and stay on; nothing older than TLS 1.2.
constexpr const char* kCipherList = "ECDHE+AESGCM:ECDHE+CHACHA20:ECDHE+AES:!AESCCM:!aNULL:!eNULL:!PSK";
// After the server's close notice, how long the peer may take to answer with its own before the
// connection is closed anyway: the exchange is over, and a client that never answers must not
// hold the connection (nor count as one) until the idle time-out.
constexpr std::chrono::seconds kCloseNoticeWait(1);
// A reply larger than this goes out in chunks of TLS records, each chunk in one socket write (the
// TLS stream alone writes every record, 16 KiB at most, on its own).
constexpr std::size_t kGatherFrom = 64 * 1024;
constexpr std::size_t kChunkBytes = 256 * 1024;

const THttpReply kTooLarge{413, "Request Entity Too Large"};
const THttpReply kNotImplemented{501, "Not Implemented"};
const THttpReply kUnavailable{503, "Service Unavailable"};
const THttpReply kInternalError{500, "Internal Server Error"};

int KeyType(SSL_CTX* native) {
  EVP_PKEY* key = X509_get0_pubkey(SSL_CTX_get0_certificate(native));
  return key ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE;
}

// Loads one certificate (with any chain after it in the file) and its key. OpenSSL keeps one
// certificate per key type, so a second pair sits beside the first, not in its place.
void LoadPair(ssl::context& ctx, const std::string& certFile, const std::string& keyFile) {
  beast::error_code ec;
  ctx.use_certificate_chain_file(certFile, ec);
  if (ec) throw std::runtime_error("Could not load certificate " + certFile + ": " + ec.message());
  ctx.use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) throw std::runtime_error("Could not load private key " + keyFile + ": " + ec.message());
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1)
    throw std::runtime_error("The private key " + keyFile + " does not match the certificate " + certFile);
}

void RefusePassPhrases(ssl::context& ctx) {
  // The key files are unencrypted; never ask a terminal for a pass phrase.
  ctx.set_password_callback([](std::size_t, ssl::context::password_purpose) { return std::string(); });
}

// The ECDSA pair, when there is one: tried alone first, so each fault is told as itself; it must
// be ECDSA, and the first pair must not be (the second would take its place).
void LoadEcPair(ssl::context& ctx, const THttpSettings& s) {
  if (s.EcCertFile.empty() && s.EcKeyFile.empty()) return;
  if (s.EcCertFile.empty() || s.EcKeyFile.empty())
    throw std::runtime_error("An ECDSA certificate needs both ec_cert and ec_key");
  ssl::context alone(ssl::context::tls_server);
  RefusePassPhrases(alone);
  LoadPair(alone, s.EcCertFile, s.EcKeyFile);
  if (KeyType(alone.native_handle()) != EVP_PKEY_EC)
    throw std::runtime_error("The certificate " + s.EcCertFile + " named by ec_cert is not an ECDSA certificate");
  if (KeyType(ctx.native_handle()) == EVP_PKEY_EC)
    throw std::runtime_error("The certificate " + s.CertFile + " is already an ECDSA one; ec_cert " + s.EcCertFile +
                             " would take its place");
  LoadPair(ctx, s.EcCertFile, s.EcKeyFile);
}

std::unique_ptr<ssl::context> MakeTlsContext(const THttpSettings& s) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::single_dh_use);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
    throw std::runtime_error("Could not set the lowest TLS version");
  if (SSL_CTX_set_cipher_list(native, kCipherList) != 1)
    throw std::runtime_error("Could not set the TLS cipher list");
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Resumption through stateless session tickets only: no server-side store of every session
  // (which would grow with each connection and be swept under a lock).
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_AUTO_CLEAR |
                                             SSL_SESS_CACHE_NO_INTERNAL_STORE);
  RefusePassPhrases(*ctx);
  LoadPair(*ctx, s.CertFile, s.KeyFile);
  LoadEcPair(*ctx, s);
  return ctx;
}

bool Reaches(http::verb method) {
  return method == http::verb::get || method == http::verb::head || method == http::verb::post;
}

// The socket, carried on from now on by io.
tcp::socket MoveTo(asio::io_context& io, tcp::socket socket) {
  beast::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return socket;
  const tcp::socket::native_handle_type handle = socket.release(ec);
  if (ec) return socket;
  tcp::socket moved(io);
  moved.assign(local.protocol(), handle, ec);
  if (ec) {
    const os::TFileDescriptor unwanted(handle);  // nobody else owns it now: closed here
  }
  return moved;
}

THttpAnswer RunJob(const std::function<THttpAnswer()>& run) {
  try {
    return run();
  } catch (...) {
    return kInternalError;
  }
}

}  // namespace

struct THttpListener::Impl : std::enable_shared_from_this<THttpListener::Impl> {
  Impl(TNetworkThreads& threads, TGate g, THandler h) : core(threads), gate(std::move(g)), handler(std::move(h)) {}

  std::size_t BodyLimit(std::string_view target) const {
    return settings.BodyLimit ? std::min(settings.MaxRequestBytes, settings.BodyLimit(target))
                              : settings.MaxRequestBytes;
  }

  TListenerCore core;
  TGate gate;
  THandler handler;
  THttpSettings settings;
  std::unique_ptr<ssl::context> tls;
  std::shared_ptr<TByteBudget> budget;
};

namespace {

// One application connection, from accept to close. Every step runs on the connection's io
// thread, except its jobs, which run on the threads of their job queues.
class THttpConnection : public std::enable_shared_from_this<THttpConnection> {
 public:
  // early: bytes of the connection already read (past a load balancer's header).
  THttpConnection(std::shared_ptr<THttpListener::Impl> owner, tcp::socket socket, std::string peer,
                  std::string early)
      : owner_(std::move(owner)),
        peer_(std::move(peer)),
        stream_(std::move(socket), *owner_->tls),
        early_(std::move(early)) {}

  void Run() {
    std::weak_ptr<THttpConnection> weak = weak_from_this();
    entry_ = owner_->core.Register([weak] {
      if (auto self = weak.lock()) asio::post(self->stream_.get_executor(), [self] { self->Close(); });
    });
    asio::dispatch(stream_.get_executor(), beast::bind_front_handler(&THttpConnection::OnRun, shared_from_this()));
  }

 private:
  tcp::socket& Socket() { return beast::get_lowest_layer(stream_).socket(); }

  void ExpireAfterTimeout() {
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(owner_->settings.TimeoutSeconds));
  }

  // The peer is judged by its address before anything else: a refused one never costs a handshake.
  void OnRun() {
    if (owner_->core.Stopping() || peer_.empty()) return Close();
    TGateDecision decision;
    try {
      decision = owner_->gate(peer_);
    } catch (...) {
      decision.Admitted = false;
    }
    if (!decision.Admitted) return Close();
    afterHandshake_ = std::move(decision.AfterHandshake);
    beast::error_code ignored;
    Socket().set_option(tcp::no_delay(true), ignored);
    ExpireAfterTimeout();
    if (!owner_->settings.TrustedProxy) return Handshake();
    if (!early_.empty()) return OnFirstByte({}, 0);
    early_.resize(1);
    beast::get_lowest_layer(stream_).async_read_some(
        asio::buffer(early_), beast::bind_front_handler(&THttpConnection::OnFirstByte, shared_from_this()));
  }

  // While load balancers are trusted, a PROXY header where the TLS stream should begin (from a
  // peer not trusted, or a second one relayed by a trusted balancer) is never read: closed.
  void OnFirstByte(beast::error_code ec, std::size_t) {
    if (closed_) return;
    if (ec) {
      Fail(ec, "first byte");
      return Close();
    }
    if (LooksLikeProxyHeader(early_)) return Close();
    Handshake();
  }

  // The bytes already read are the start of the handshake.
  void Handshake() {
    if (early_.empty()) {
      stream_.async_handshake(ssl::stream_base::server,
                              beast::bind_front_handler(&THttpConnection::OnHandshake, shared_from_this()));
      return;
    }
    stream_.async_handshake(ssl::stream_base::server, asio::buffer(early_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->early_.clear();
                              self->OnHandshake(ec);
                            });
  }

  void OnHandshake(beast::error_code ec) {
    if (closed_) return;
    if (owner_->settings.Handshaken) owner_->settings.Handshaken(!ec);
    if (ec) {
      Fail(ec, "TLS handshake");
      return Close();
    }
    if (afterHandshake_) {
      try {
        afterHandshake_();
      } catch (...) {
      }
      afterHandshake_ = nullptr;
    }
    parser_.emplace();
    parser_->body_limit(owner_->settings.MaxRequestBytes);
    ExpireAfterTimeout();
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&THttpConnection::OnHeader, shared_from_this()));
  }

  // The head decides the body's limit and takes the body's share of the byte budget before a
  // byte of the body is read.
  void OnHeader(beast::error_code ec, std::size_t) {
    if (closed_) return;
    if (owner_->settings.Answered && (!ec || ec == http::error::body_limit)) {
      started_ = std::chrono::steady_clock::now();
      target_ = parser_->get().target();
    }
    if (ec == http::error::body_limit) return Reply(kTooLarge);
    if (ec) {
      Fail(ec, "request header");
      return Close();
    }
    auto& header = parser_->get();
    version_ = header.version();
    if (!Reaches(header.method())) return Reply(kNotImplemented);
    const std::size_t limit = owner_->BodyLimit(header.target());
    parser_->body_limit(limit);
    const auto length = parser_->content_length();
    if (length && *length > limit) return Reply(kTooLarge);
    charge_ = owner_->budget->Take(length ? static_cast<std::size_t>(*length) : 0);
    if (!charge_) return Reply(kUnavailable);
    ExpireAfterTimeout();  // for the whole body, however it trickles in
    if (beast::iequals(header[http::field::expect], "100-continue")) {
      continue_.emplace(http::status::continue_, version_);
      http::async_write(stream_, *continue_,
                        beast::bind_front_handler(&THttpConnection::OnContinue, shared_from_this()));
      return;
    }
    ReadBody();
  }

  void OnContinue(beast::error_code ec, std::size_t) {
    if (closed_) return;
    if (ec) {
      Fail(ec, "100 Continue");
      return Close();
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return OnRequest();
    http::async_read_some(stream_, buffer_, *parser_,
                          beast::bind_front_handler(&THttpConnection::OnBody, shared_from_this()));
  }

  // A body without an announced length takes its share of the budget as it arrives.
  void OnBody(beast::error_code ec, std::size_t) {
    if (closed_) return;
    if (ec == http::error::body_limit) return Reply(kTooLarge);
    if (ec) {
      Fail(ec, "request body");
      return Close();
    }
    if (!charge_->GrowTo(parser_->get().body().size())) return Reply(kUnavailable);
    ReadBody();
  }

  void OnRequest() {
    auto& message = parser_->get();
    head_ = message.method() == http::verb::head;
    THttpRequest request{std::string(message.method_string()), std::string(message.target()),
                         std::string(message[http::field::content_type]), std::move(message.body()), peer_,
                         std::move(charge_)};
    parser_.reset();
    buffer_ = beast::flat_buffer();
    THttpAnswer answer;
    try {
      answer = owner_->handler(std::move(request));
    } catch (...) {
      answer = kInternalError;
    }
    Deliver(std::move(answer));
  }

  void Deliver(THttpAnswer answer) {
    if (auto* reply = std::get_if<THttpReply>(&answer)) return Reply(std::move(*reply));
    Enqueue(std::move(std::get<THttpJob>(answer)));
  }

  // The job waits in its queue at most the time-out, and only while its client is there.
  void Enqueue(THttpJob job) {
    if (closed_) return;
    if (!job.Run) return Reply(kInternalError);
    auto self = shared_from_this();
    TJobQueue::TJob queued;
    queued.Deadline = TJobQueue::TClock::now() + std::chrono::seconds(owner_->settings.TimeoutSeconds);
    queued.Wanted = [self] { return !self->gone_.load(); };
    queued.Run = [self, run = std::move(job.Run)] {
      THttpAnswer answer = RunJob(run);
      asio::post(self->stream_.get_executor(),
                 [self, answer = std::move(answer)]() mutable { self->Deliver(std::move(answer)); });
    };
    queued.Drop = [self] { asio::post(self->stream_.get_executor(), [self] { self->Abandon(); }); };
    if (!owner_->core.Threads().Lane(job.Lane).Push(std::move(queued))) return Reply(kUnavailable);
    beast::get_lowest_layer(stream_).expires_never();  // the queue keeps the time now
    WatchForLeave();
  }

  // While the job waits or runs, a client that goes away is noticed at once: its descriptor is
  // given back and its job, if still waiting, is dropped.
  void WatchForLeave() {
    if (watching_) return;
    watching_ = true;
    Socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      if (self->ClientLeft()) {
        self->gone_ = true;
        self->Close();
      }
    });
  }

  // The client closed its side, reset the connection, or sent a TLS alert (which a client sends
  // only to end or break off the session); other data is left unread.
  bool ClientLeft() {
    unsigned char first = 0;
    const ssize_t n = ::recv(Socket().native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    constexpr unsigned char kTlsAlert = 21;
    return first == kTlsAlert;
  }

  // The job was dropped: its wait passed the time-out, or its client left, or the service stops.
  void Abandon() {
    if (gone_ || closed_) return Close();
    Reply(kUnavailable);
  }

  void Reply(THttpReply reply) {
    if (closed_) return;
    if (owner_->settings.Answered && started_) {
      try {
        owner_->settings.Answered(target_, reply, std::chrono::steady_clock::now() - *started_);
      } catch (...) {
      }
      started_.reset();
    }
    beast::error_code ignored;
    Socket().cancel(ignored);  // ends the watch for the client leaving
    response_.emplace();
    response_->result(static_cast<unsigned>(reply.Status));
    response_->version(version_);
    response_->set(http::field::content_type, reply.ContentType);
    for (const auto& [name, value] : reply.Headers) response_->set(name, value);
    response_->set(http::field::connection, "close");
    if (head_) {
      response_->content_length(reply.Body.size());
    } else {
      response_->body() = std::move(reply.Body);
      response_->prepare_payload();
    }
    ExpireAfterTimeout();
    if (response_->body().size() > kGatherFrom) return WriteGathered();
    http::async_write(stream_, *response_,
                      beast::bind_front_handler(&THttpConnection::OnWrite, shared_from_this()));
  }

  // The reply's bytes are sealed into TLS records a chunk at a time, into a memory buffer of ours
  // put in place of the stream's own (which holds one record), and each chunk is written to the
  // socket at once. Between chunks, and from the close notice on, the stream has its own buffer back.
  void WriteGathered() {
    sealed_.reset(BIO_new(BIO_s_mem()));
    if (!sealed_) return Close();
    serializer_.emplace(*response_);
    WriteChunk();
  }

  void WriteChunk() {
    if (serializer_->is_done()) {
      serializer_.reset();
      sealed_.reset();
      return OnWrite({}, 0);
    }
    (void)BIO_reset(sealed_.get());
    if (!SealChunk()) {
      ERR_clear_error();
      return Close();
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(sealed_.get(), &data);
    asio::async_write(beast::get_lowest_layer(stream_), asio::buffer(data, static_cast<std::size_t>(size)),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (self->closed_) return;
                        if (ec) {
                          Fail(ec, "reply");
                          return self->Close();
                        }
                        self->WriteChunk();
                      });
  }

  // Seals the reply's next bytes until a chunk's worth of records is in sealed_. False when the
  // TLS session refuses to write.
  bool SealChunk() {
    SSL* ssl = stream_.native_handle();
    BIO* own = SSL_get_wbio(ssl);
    BIO_up_ref(own);
    BIO_up_ref(sealed_.get());
    SSL_set0_wbio(ssl, sealed_.get());
    bool ok = true;
    while (ok && !serializer_->is_done() && BIO_ctrl_pending(sealed_.get()) < kChunkBytes) {
      beast::error_code ec;
      serializer_->next(ec, [&](beast::error_code&, const auto& buffers) {
        std::size_t done = 0;
        for (const asio::const_buffer buffer : beast::buffers_range_ref(buffers)) {
          const char* at = static_cast<const char*>(buffer.data());
          std::size_t left = buffer.size();
          while (ok && left > 0 && BIO_ctrl_pending(sealed_.get()) < kChunkBytes) {
            const int n = SSL_write(ssl, at, static_cast<int>(std::min<std::size_t>(left, kChunkBytes)));
            if (n <= 0) ok = false;
            if (n <= 0) break;
            at += n;
            left -= static_cast<std::size_t>(n);
            done += static_cast<std::size_t>(n);
          }
          if (!ok || left > 0) break;
        }
        serializer_->consume(done);
      });
      if (ec) ok = false;
    }
    SSL_set0_wbio(ssl, own);  // lets go of sealed_'s extra reference
    return ok;
  }

  void OnWrite(beast::error_code ec, std::size_t) {
    if (closed_) return;
    if (ec) {
      Fail(ec, "reply");
      return Close();
    }
    Shutdown();
  }

  void Shutdown() {
    const std::chrono::seconds timeout(owner_->settings.TimeoutSeconds);
    beast::get_lowest_layer(stream_).expires_after(std::min(kCloseNoticeWait, timeout));
    stream_.async_shutdown(beast::bind_front_handler(&THttpConnection::OnShutdown, shared_from_this()));
  }

  void OnShutdown(beast::error_code) { Close(); }

  // Gives the descriptor, the registry entry and the budget share back at once, even while a job
  // or a handler still holds the object; a handler that runs after it does nothing more.
  void Close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    auto& tcpStream = beast::get_lowest_layer(stream_);
    tcpStream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcpStream.close();
    charge_.reset();
    entry_.reset();
  }

  std::shared_ptr<THttpListener::Impl> owner_;
  std::string peer_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  std::unique_ptr<TConnectionRegistry::TEntry> entry_;
  std::function<void()> afterHandshake_;
  std::string early_;  // read before the handshake; its first bytes
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<TByteBudget::TCharge> charge_;
  std::optional<http::response<http::empty_body>> continue_;
  std::optional<http::response<http::string_body>> response_;
  std::optional<http::serializer<false, http::string_body>> serializer_;  // a gathered reply's
  std::unique_ptr<BIO, decltype(&BIO_free)> sealed_{nullptr, &BIO_free};  // its records, one chunk
  std::string target_;  // kept for the metrics only
  std::optional<std::chrono::steady_clock::time_point> started_;
  unsigned version_ = 11;
  bool head_ = false;
  bool closed_ = false;
  bool watching_ = false;
  std::atomic<bool> gone_{false};  // read by the job queue's threads
};

// From here on the connection is the client's (peer): served on the slow io thread when held back.
void Serve(const std::shared_ptr<THttpListener::Impl>& impl, tcp::socket socket, std::string peer,
           std::string early) {
  if (impl->settings.ServeLast && impl->settings.ServeLast(peer)) {
    socket = MoveTo(impl->core.Threads().SlowIo(), std::move(socket));
  }
  std::make_shared<THttpConnection>(impl, std::move(socket), std::move(peer), std::move(early))->Run();
}

// A load balancer's connection: its header first, then the client's connection as any other.
void StartProxyIntake(const std::shared_ptr<THttpListener::Impl>& impl, tcp::socket socket, std::string peer) {
  std::weak_ptr<THttpListener::Impl> weak = impl;
  auto intake = std::make_shared<TProxyIntake>(
      std::move(socket), std::move(peer), std::chrono::seconds(impl->settings.TimeoutSeconds),
      [weak](tcp::socket socket, std::string client, std::string early) {
        if (auto impl = weak.lock()) Serve(impl, std::move(socket), std::move(client), std::move(early));
      });
  intake->Run(impl->core);
}

}  // namespace

THttpListener::THttpListener(TNetworkThreads& threads, TGate gate, THandler handler)
    : impl_(std::make_shared<Impl>(threads, std::move(gate), std::move(handler))) {}

THttpListener::~THttpListener() { Stop(); }

void THttpListener::Start(const std::vector<TBinding>& bindings, const THttpSettings& settings) {
  if (impl_->core.Started()) return;
  impl_->settings = settings;
  impl_->tls = MakeTlsContext(settings);
  impl_->budget = std::make_shared<TByteBudget>(settings.BytesInFlight);
  std::weak_ptr<Impl> weak = impl_;
  impl_->core.Start(
      bindings,
      [weak](tcp::socket socket, std::string peer) {
        auto impl = weak.lock();
        if (!impl) return;
        if (impl->settings.TrustedProxy && impl->settings.TrustedProxy(peer)) {
          return StartProxyIntake(impl, std::move(socket), std::move(peer));
        }
        Serve(impl, std::move(socket), std::move(peer), {});
      },
      {settings.MaxConnections, settings.ConnectionRefused});
}

void THttpListener::Stop() { impl_->core.Stop(); }

std::size_t THttpListener::OpenConnections() const { return impl_->core.OpenConnections(); }

std::vector<int> THttpListener::Ports() const { return impl_->core.Ports(); }

}  // namespace qv
