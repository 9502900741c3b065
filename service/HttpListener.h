// THttpListener: the application listener. HTTPS only (TLS over every connection), one request
// per connection, answered with Connection: close. Per connection: accept (closed at once past
// the connection cap) → from a trusted load balancer only, its PROXY header, whose client address
// stands for the peer's from then on → gate(peer), before the TLS handshake → TLS handshake →
// read one request (time-out, size limit per path, a share of the byte budget) → handler → its
// jobs, each on the job queue it names → write the reply → close. GET, HEAD and POST reach the
// handler; other
// methods get 501; a body past its limit 413; a request that finds the byte budget spent or its
// job queue full, or whose job waited past the time-out, 503. A client that leaves while its job
// waits is noticed: its connection is closed and the job dropped. The open-connection count covers
// accepted connections that are not yet closed.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "service/Binding.h"
#include "service/NetworkThreads.h"

namespace qv {

struct THttpRequest {
  std::string Method;       // "GET", "HEAD" or "POST"
  std::string Target;       // as sent: path and query, still percent-encoded
  std::string ContentType;  // the Content-Type header, empty when absent
  std::string Body;         // raw bytes
  std::string PeerAddress;  // dotted IPv4 text (IPv6 text only for a client a load balancer names)
  std::shared_ptr<void> Hold;  // the body's share of the byte budget: kept as long as the body is
};

struct THttpReply {
  THttpReply() = default;
  THttpReply(int status, std::string body) : Status(status), Body(std::move(body)) {}

  int Status = 200;
  std::string Body;  // the API's replies: pure ASCII
  std::string ContentType = "text/html";
  std::vector<std::pair<std::string, std::string>> Headers;  // more header fields, in this order
};

struct THttpAnswer;

// Work that may block or take long: run on a thread of the named job queue, so network I/O never
// waits for it. It makes the reply, or hands on to another job.
struct THttpJob {
  TLane Lane = TLane::Requests;
  std::function<THttpAnswer()> Run;
};

// What the handler (or a job) makes of a request: the reply at once, or a job that goes on.
struct THttpAnswer : std::variant<THttpReply, THttpJob> {
  using std::variant<THttpReply, THttpJob>::variant;
};

// What the gate makes of a new connection's peer address, before the TLS handshake.
struct TGateDecision {
  bool Admitted = true;
  std::function<void()> AfterHandshake;  // for an admitted connection, once its handshake is done
};

struct THttpSettings {
  std::string CertFile;
  std::string KeyFile;
  // An ECDSA certificate and key beside the pair above (both empty: none). Each client gets the
  // certificate it accepts: ECDSA where it can, RSA for the others.
  std::string EcCertFile;
  std::string EcKeyFile;
  int TimeoutSeconds = 30;                         // handshake, request, reply, each; a job's wait
  std::size_t MaxRequestBytes = 16 * 1024 * 1024;  // larger bodies get 413
  // The body limit of a request target, when it is lower than MaxRequestBytes (empty: none).
  std::function<std::size_t(std::string_view target)> BodyLimit;
  std::size_t BytesInFlight = 256 * 1024 * 1024;   // request bytes held at once, all connections
  std::size_t MaxConnections = 0;                  // open connections; 0: no cap
  // Peers whose connections are served on the slow io thread (empty: none).
  std::function<bool(const std::string& peer)> ServeLast;
  std::function<void()> ConnectionRefused;         // one connection closed at the cap
  // Load balancers: a connection from a peer this is true for must open with a PROXY header (v1
  // or v2; read within the time-out), and the client address it carries is the connection's peer
  // address for everything after it; one without a valid header is closed. While it is set, a
  // connection from any other peer whose first bytes look like a PROXY header is closed unanswered.
  // Empty: no peer is trusted, and no connection is looked at for a header.
  std::function<bool(const std::string& peer)> TrustedProxy;
  // For the metrics (both empty while they are off): each TLS handshake, completed or failed; and
  // each reply with its request's target and the time from the request's head to the reply.
  std::function<void(bool completed)> Handshaken;
  std::function<void(std::string_view target, const THttpReply& reply, std::chrono::steady_clock::duration took)>
      Answered;
};

class THttpListener {
 public:
  // gate: judges a connection by its peer address before its TLS handshake; a refused one is
  // closed unanswered. handler: runs on an io thread, so it does only quick work itself and hands
  // anything that may block to a job; neither may throw.
  using TGate = std::function<TGateDecision(const std::string& peer)>;
  using THandler = std::function<THttpAnswer(THttpRequest request)>;

  THttpListener(TNetworkThreads& threads, TGate gate, THandler handler);
  ~THttpListener();
  THttpListener(const THttpListener&) = delete;
  THttpListener& operator=(const THttpListener&) = delete;

  // Loads the certificates and keys, opens every binding and starts accepting. Throws
  // std::runtime_error with the failure's text; then nothing is left open.
  void Start(const std::vector<TBinding>& bindings, const THttpSettings& settings);

  // Closes the listening sockets and every open connection; waits (bounded) until they are gone.
  void Stop();

  std::size_t OpenConnections() const;
  // The bound port of each binding, in binding order (the real port where 0 was asked for).
  std::vector<int> Ports() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv
