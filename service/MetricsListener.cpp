/*
 * Serves the metrics scrape. Start builds a one-thread job queue and gives each accepted socket
 * from an allowed peer to a TMetricsConnection. The connection reads one request head on its io
 * executor and answers bad requests itself. A GET or HEAD of /metrics goes onto the queue, whose
 * job calls render off the io thread and posts the reply back to the connection's executor, where
 * it is written and the socket closed. Each connection registers with the listener core so Stop
 * can post it a Close. Connections hold Impl by shared pointer, so render and the queue stay alive
 * while a scrape is in flight.
 */
#include "service/MetricsListener.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <optional>
#include <string_view>

#include "service/JobQueue.h"
#include "service/ListenerCore.h"
#include "service/NetworkThreads.h"

namespace qv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Shared by the listener and every connection; jobs is null before Start and is reset again when
// Start throws.
struct TMetricsListener::Impl {
  Impl(TNetworkThreads& threads, std::function<std::string()> r) : core(threads), render(std::move(r)) {}

  TListenerCore core;
  std::function<std::string()> render;
  std::unique_ptr<TJobQueue> jobs;  // one thread; made by Start
};

namespace {

// Defaults to 200 and plain text, so an error reply needs to name only its status and body.
struct TPlainReply {
  http::status Status = http::status::ok;
  std::string Body;
  const char* ContentType = "text/plain; charset=utf-8";
};

// One scrape: read the head, make the text on the listener's thread, write it, close.
class TMetricsConnection : public std::enable_shared_from_this<TMetricsConnection> {
 public:
  TMetricsConnection(std::shared_ptr<TMetricsListener::Impl> owner, tcp::socket socket)
      : owner_(std::move(owner)), stream_(std::move(socket)) {}

  // Registering comes first, so Stop can close a connection even before its first read is queued.
  // The callback keeps only a weak pointer, so the registry never keeps a finished connection
  // alive, and it posts Close to the connection's own executor instead of closing from the
  // stopping thread.
  void Run() {
    std::weak_ptr<TMetricsConnection> weak = weak_from_this();
    entry_ = owner_->core.Register([weak] {
      if (auto self = weak.lock()) asio::post(self->stream_.get_executor(), [self] { self->Close(); });
    });
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      // A listener that began stopping before this step ran gets no read started.
      if (self->owner_->core.Stopping()) return self->Close();
      // Together these bound a silent or oversized client: more than kHeadBytes of head, or no
      // whole head within kHeadTimeout, fails async_read, and OnRead closes.
      self->parser_.header_limit(TMetricsListener::kHeadBytes);
      self->stream_.expires_after(TMetricsListener::kHeadTimeout);
      http::async_read(self->stream_, self->buffer_, self->parser_,
                       beast::bind_front_handler(&TMetricsConnection::OnRead, self));
    });
  }

 private:
  // A request with a body, a head too large, or anything unreadable is closed unanswered.
  void OnRead(beast::error_code ec, std::size_t) {
    // A Close posted by Stop can run before this read completes.
    if (closed_) return;
    if (ec) {
      Fail(ec, "metrics request");
      return Close();
    }
    const auto& request = parser_.get();
    // HEAD is answered like GET, but only the size of the body is sent.
    head_ = request.method() == http::verb::head;
    if (request.method() != http::verb::get && !head_) {
      return Reply({http::status::method_not_allowed, "Method Not Allowed\n"});
    }
    const std::string_view target = request.target();
    // The query is cut off first: "/metrics?x=1" matches, "/metrics/" does not; with no '?', find
    // gives npos and the whole target is compared.
    if (target.substr(0, target.find('?')) != "/metrics") return Reply({http::status::not_found, "Not Found\n"});
    Enqueue();
  }

  void Enqueue() {
    auto self = shared_from_this();
    TJobQueue::TJob job;
    // Each function keeps its own copy of self, so the connection lives until the job has run or
    // been dropped.
    job.Deadline = TJobQueue::TClock::now() + TMetricsListener::kTimeout;
    // Lets the queue skip a scrape whose connection has closed in the meantime; this runs on the
    // queue's thread, which is why closed_ is atomic.
    job.Wanted = [self] { return !self->closed_.load(); };
    job.Run = [self] {
      TPlainReply reply{http::status::ok, {}, TMetricsListener::kContentType};
      try {
        // The text, or a 500 if render throws, is posted back, so Reply runs on the io executor
        // like every other step.
        reply.Body = self->owner_->render();
      } catch (...) {
        reply = {http::status::internal_server_error, "Internal Server Error\n"};
      }
      asio::post(self->stream_.get_executor(), [self, reply = std::move(reply)]() mutable { self->Reply(std::move(reply)); });
    };
    // A dropped job still gets an answer, a 503, on the connection's executor.
    job.Drop = [self] {
      asio::post(self->stream_.get_executor(), [self] { self->Reply({http::status::service_unavailable, "Service Unavailable\n"}); });
    };
    // When Push refuses the job, the 503 is sent at once from the io thread.
    if (!owner_->jobs->Push(std::move(job))) Reply({http::status::service_unavailable, "Service Unavailable\n"});
  }

  void Reply(TPlainReply reply) {
    // A Reply posted from the queue can arrive after Stop or a failed read has closed the
    // connection.
    if (closed_) return;
    // Kept in a member because async_write needs the message alive until the write completes; 11
    // means HTTP/1.1.
    response_.emplace(reply.Status, 11);
    response_->set(http::field::content_type, reply.ContentType);
    response_->set(http::field::connection, "close");
    if (reply.Status == http::status::method_not_allowed) response_->set(http::field::allow, "GET, HEAD");
    // Content-Length gives the size GET would send, while the body stays empty.
    if (head_) {
      response_->content_length(reply.Body.size());
    } else {
      response_->body() = std::move(reply.Body);
      response_->prepare_payload();
    }
    // The write gets a kTimeout of its own. Its handler closes whether or not the write failed, so
    // each connection serves exactly one request.
    stream_.expires_after(TMetricsListener::kTimeout);
    http::async_write(stream_, *response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) Fail(ec, "metrics reply");
      self->Close();
    });
  }

  void Close() {
    // exchange makes Close run only once, though the write handler, Stop's posted call and OnRead
    // can each reach it.
    if (closed_.exchange(true)) return;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    entry_.reset();
  }

  std::shared_ptr<TMetricsListener::Impl> owner_;
  beast::tcp_stream stream_;
  std::unique_ptr<TConnectionRegistry::TEntry> entry_;
  // The buffer may grow to kHeadBytes plus 1024 bytes; header_limit on the parser is the tighter
  // bound.
  beast::flat_buffer buffer_{TMetricsListener::kHeadBytes + 1024};
  http::request_parser<http::empty_body> parser_;
  std::optional<http::response<http::string_body>> response_;
  bool head_ = false;
  std::atomic<bool> closed_{false};  // also read by the listener's thread
};

}  // namespace

TMetricsListener::TMetricsListener(TNetworkThreads& threads, std::function<std::string()> render)
    : impl_(std::make_shared<Impl>(threads, std::move(render))) {}

TMetricsListener::~TMetricsListener() { Stop(); }

void TMetricsListener::Start(const std::vector<TBinding>& bindings, const TAddressRanges& allowed) {
  // A second Start is ignored.
  if (impl_->core.Started()) return;
  // One thread makes the text, and at most kWaiting scrapes wait for it.
  impl_->jobs = std::make_unique<TJobQueue>(1, kWaiting);
  // The accept callback holds Impl weakly, so the core does not keep its own owner alive.
  std::weak_ptr<Impl> weak = impl_;
  try {
    impl_->core.Start(
        bindings,
        [weak, allowed](tcp::socket socket, std::string peer) {
          if (!allowed.Empty() && !allowed.Contains(peer)) return;  // the socket closes as it goes
          if (auto impl = weak.lock()) std::make_shared<TMetricsConnection>(impl, std::move(socket))->Run();
        },
        {kConnections, nullptr});
  } catch (...) {
    // Without this, a failed Start would leave a queue whose thread is still running.
    impl_->jobs.reset();
    throw;
  }
}

void TMetricsListener::Stop() {
  // The core stops first, so no new scrape is accepted while the queue stops; jobs is null when
  // Start never ran or failed.
  impl_->core.Stop();
  if (impl_->jobs) impl_->jobs->Stop();
}

std::vector<int> TMetricsListener::Ports() const { return impl_->core.Ports(); }

}  // namespace qv
