// Small clients for tests and benchmarks, written straight on sockets and OpenSSL (independent of
// the server's own network code): an HTTPS client for the application port (one request per
// connection, optionally from a chosen 127.0.0.x source address), a raw TLS connection for
// clients that stall or misbehave, and a line client for the management port.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/Ports.h"

struct ssl_st;

namespace qv::test {

inline constexpr const char* kFormContentType = "application/x-www-form-urlencoded";

// The signatures a client accepts for the server's certificate: any (OpenSSL's default, ECDSA
// first), or RSA only, as older clients do.
enum class TClientKeys { Any, RsaOnly };

struct THttpResult {
  int Status = 0;  // 0: the connection ended without a reply (refused, closed, reset, time-out)
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Body{};
  std::string Header(const std::string& name) const;  // "" when absent; name in any case
};

// A 200 reply whose document says isSuccess 1.
bool Succeeded(const THttpResult& r);

struct TRequest {
  std::string Method = "POST";
  std::string Target = "/";
  std::string Body{};
  std::string ContentType = kFormContentType;  // empty: no Content-Type header
  std::string SourceAddress{};                 // e.g. "127.0.0.2"; empty: the system's choice
  std::string Host = "127.0.0.1";
  std::vector<std::string> ExtraHeaders{};     // whole header lines, "Name: value"
  TClientKeys Keys = TClientKeys::Any;
  // Raw bytes sent before the TLS handshake, in the same segment as its first flight (a load
  // balancer's PROXY header); empty: none.
  std::string Preamble{};
  int TimeoutMs = 10000;  // for each send and receive
};

// The request as it goes on the wire (Content-Length always set, Connection: close).
std::string FormatRequest(const TRequest& request);
// Parses a whole response ("" or garbage gives Status 0).
THttpResult ParseResponse(std::string raw);

// A connected TCP socket; closed at destruction. Reads time out after timeoutMs.
class TSocket {
 public:
  TSocket(const std::string& host, int port, const std::string& sourceAddress = "", int timeoutMs = 10000);
  ~TSocket();
  TSocket(TSocket&& other) noexcept;
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;
  int Fd() const { return fd_; }
  void SendAll(const std::string& bytes);  // throws when the peer is gone
  // Sends bytes held back until the next send, so both leave in one segment.
  void SendBefore(const std::string& bytes);
  // Whether the peer closes (or resets) the connection within timeoutMs; data read on the way is
  // dropped.
  bool WaitClosed(int timeoutMs);
  void Close();

 private:
  int fd_ = -1;
};

// What a client offers in its handshake beyond its TClientKeys: only one protocol version (0: any),
// only these suites and signature algorithms (nullptr: OpenSSL's defaults).
struct TTlsOffer {
  int Version = 0;
  const char* Ciphers = nullptr;
  const char* Signatures = nullptr;
};

// A TLS client connection over a TSocket; no certificate verification (test certificates are
// self-signed).
class TTlsConnection {
 public:
  TTlsConnection(int port, const std::string& sourceAddress = "", const std::string& host = "127.0.0.1",
                 int timeoutMs = 10000, TClientKeys keys = TClientKeys::Any);
  ~TTlsConnection();
  TTlsConnection(const TTlsConnection&) = delete;
  TTlsConnection& operator=(const TTlsConnection&) = delete;

  void Offer(const TTlsOffer& offer);  // before the handshake
  bool Handshake();                    // false when the server broke the handshake off
  std::string Cipher() const;          // the suite agreed on
  // The key type of the certificate the server gave: "EC", "RSA" or "other"; empty before the
  // handshake.
  std::string PeerKeyType() const;
  bool Send(const std::string& bytes); // false when the connection is gone
  std::string ReadAll();               // everything until the server closes (or the time-out)
  // What arrives until it holds text, or the server closes (or the time-out).
  std::string ReadUntil(const std::string& text);
  bool ReceivedCloseNotify() const;    // the server ended the TLS session cleanly (close notice)
  // Whether the server closes the connection within timeoutMs without sending data.
  bool WaitClosed(int timeoutMs);
  TSocket& Socket() { return socket_; }

 private:
  TSocket socket_;
  ssl_st* ssl_ = nullptr;
};

// One request over a new TLS connection to 127.0.0.1:port (or request.Host).
THttpResult HttpsRequest(int port, const TRequest& request);
THttpResult HttpsPost(int port, const std::string& path, const std::string& body,
                      const std::string& sourceAddress = "", const std::string& contentType = kFormContentType);

// One plain-HTTP exchange with 127.0.0.1:port (the metrics endpoint): sends bytes as they are and
// reads until the server closes; Status 0 when it closes without a reply.
THttpResult PlainHttpExchange(int port, const std::string& bytes);
// "GET target" over plain HTTP.
THttpResult PlainHttpGet(int port, const std::string& target);

// A client of the management port's line protocol.
class TLineClient {
 public:
  // Connects; the greeting is left unread (ReadReply gives it).
  TLineClient(int port, const std::string& sourceAddress = "", const std::string& host = "127.0.0.1");
  void SendLine(const std::string& line);             // appends CR LF
  void SendRaw(const std::string& bytes);
  std::string ReadLine();                             // without its line end; throws on close/time-out
  std::vector<std::string> ReadReply();               // the lines of one reply, through "ccc text"
  std::vector<std::string> Command(const std::string& line) { SendLine(line); return ReadReply(); }
  bool WaitClosed(int timeoutMs) { return socket_.WaitClosed(timeoutMs); }

 private:
  TSocket socket_;
  std::string pending_;
};

// Connects, reads the greeting, sends one command line and returns the reply lines.
std::vector<std::string> ManagementCommand(int port, const std::string& line,
                                           const std::string& sourceAddress = "");


// Whether something accepts a TCP connection on host:port.
bool PortAccepts(int port, const std::string& host = "127.0.0.1");

}  // namespace qv::test
