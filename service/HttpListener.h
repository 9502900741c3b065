// THttpListener: the application listener. HTTPS only (TLS over every connection), one request
// per connection, answered with Connection: close. Per connection: accept → TLS handshake →
// gate(peer) → read one request (time-out, size limit) → handler → (its job on a worker thread)
// → write the reply → close. GET, HEAD and POST reach the handler; other methods get 501. The
// open-connection count covers accepted connections that are not yet closed.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "service/Binding.h"

namespace qv {

class TNetworkThreads;

struct THttpRequest {
  std::string Method;       // "GET", "HEAD" or "POST"
  std::string Target;       // as sent: path and query, still percent-encoded
  std::string ContentType;  // the Content-Type header, empty when absent
  std::string Body;         // raw bytes
  std::string PeerAddress;  // dotted IPv4 text
};

struct THttpReply {
  int Status = 200;
  std::string Body;  // pure ASCII; sent with Content-Type: text/html
};

// Work that may block (database work): run on a worker thread, so network I/O never waits for it.
using THttpJob = std::function<THttpReply()>;
// What the handler makes of a request: the reply at once, or a job that makes it.
using THttpAnswer = std::variant<THttpReply, THttpJob>;

struct THttpSettings {
  std::string CertFile;
  std::string KeyFile;
  int TimeoutSeconds = 30;                         // handshake, request, reply, each
  std::size_t MaxRequestBytes = 16 * 1024 * 1024;  // larger bodies get 413
};

class THttpListener {
 public:
  // gate: judges a connection after its TLS handshake; false closes it unanswered.
  // handler: runs on an io thread, so it does only quick work itself and hands anything that may
  // block to a job; neither may throw.
  using TGate = std::function<bool(const std::string& peer)>;
  using THandler = std::function<THttpAnswer(THttpRequest request)>;

  THttpListener(TNetworkThreads& threads, TGate gate, THandler handler);
  ~THttpListener();
  THttpListener(const THttpListener&) = delete;
  THttpListener& operator=(const THttpListener&) = delete;

  // Loads the certificate and key, opens every binding and starts accepting. Throws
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
