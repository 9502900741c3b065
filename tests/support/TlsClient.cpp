/*
 * Talks to the service from the test side over real sockets. TSocket owns a connected IPv4 TCP
 * descriptor with send and receive timeouts and an optional source address. TTlsConnection puts an
 * OpenSSL client session on that descriptor, drawn from one of two process-wide contexts that
 * accept any server certificate. HttpsRequest runs a whole exchange: an optional raw preamble, the
 * handshake, one request and a read to the end. ParseResponse splits the result into a status,
 * lower-cased headers and a body. TLineClient groups CRLF lines into numbered replies.
 */
#include "tests/support/TlsClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "platform/LargeBuffer.h"

namespace qv::test {
namespace {

// The conversion is ASCII-only and independent of the locale; header names are stored lowered, so
// lookups ignore case.
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

sockaddr_in Address(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Only a dotted IPv4 literal is accepted; host names are not resolved.
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + host);
  return a;
}

SSL_CTX* NewClientContext(TClientKeys keys) {
  // A server that closes a connection makes the next write fail; as an error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  // Any server certificate is accepted, so the handshake does not depend on a trust chain.
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  if (keys == TClientKeys::RsaOnly) {
    // RsaOnly offers only RSA signature schemes and drops ECDSA-authenticated suites, so only a
    // server's RSA key can complete the handshake.
    SSL_CTX_set1_sigalgs_list(c, "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
                                 "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512");
    SSL_CTX_set_cipher_list(c, "DEFAULT:!aECDSA");
  }
  return c;
}

SSL_CTX* ClientContext(TClientKeys keys) {
  // Each context is made once, on the first call, and kept for the life of the process;
  // function-local statics are initialised thread-safely.
  static SSL_CTX* any = NewClientContext(TClientKeys::Any);
  static SSL_CTX* rsaOnly = NewClientContext(TClientKeys::RsaOnly);
  return keys == TClientKeys::RsaOnly ? rsaOnly : any;
}

}  // namespace

std::string THttpResult::Header(const std::string& name) const {
  auto it = Headers.find(Lower(name));
  return it == Headers.end() ? std::string() : it->second;
}

std::string FormatRequest(const TRequest& r) {
  std::ostringstream out;
  out << r.Method << ' ' << r.Target << " HTTP/1.1\r\n";
  out << "Host: " << r.Host << "\r\n";
  if (!r.ContentType.empty()) out << "Content-Type: " << r.ContentType << "\r\n";
  // Content-Length is sent even for an empty body, as Content-Length: 0. ExtraHeaders come after
  // it as whole lines without CRLF.
  out << "Content-Length: " << r.Body.size() << "\r\n";
  out << "Connection: close\r\n";
  for (const auto& h : r.ExtraHeaders) out << h << "\r\n";
  out << "\r\n" << r.Body;
  return out.str();
}

namespace {

// Once the head of a response is in, makes room for its whole body, so a large reply is not
// copied again at every growth. True when the head was complete.
bool ReserveForContent(std::string& data) {
  const std::size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const std::string head = Lower(data.substr(0, end));
  // The search starts at a CRLF, so the status line cannot match. 17 is the length of
  // "\r\ncontent-length:", and strtoull skips the spaces after it.
  const std::size_t at = head.find("\r\ncontent-length:");
  if (at != std::string::npos) {
    const unsigned long long length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    // Lengths of 2^32 or more reserve nothing. Example: a head ending at offset 100 with
    // Content-Length 1000 reserves 1104 bytes.
    if (length < (1ull << 32)) ReserveLarge(data, end + 4 + static_cast<std::size_t>(length));
  }
  return true;
}

}  // namespace

THttpResult ParseResponse(std::string raw) {
  THttpResult result;
  std::size_t end = raw.find("\r\n\r\n");
  // Bytes that do not begin like an HTTP response, or lack the blank line after the head, give the
  // default result.
  if (raw.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) return result;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  std::size_t space = line.find(' ');
  if (space == std::string::npos) return result;
  // From "HTTP/1.1 200 OK", atoi reads from after the first space and gives 200.
  result.Status = std::atoi(line.c_str() + space + 1);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    result.Headers[Lower(line.substr(0, colon))] = value;
  }
  raw.erase(0, end + 4);  // the body stays where it was read, not copied once more
  result.Body = std::move(raw);
  if (auto length = result.Header("content-length"); !length.empty()) {
    std::size_t n = std::stoul(length);
    // Bytes past Content-Length are dropped; a shorter body is kept as it came.
    if (result.Body.size() > n) result.Body.resize(n);
  }
  return result;
}

TSocket::TSocket(const std::string& host, int port, const std::string& sourceAddress, int timeoutMs) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // Example: 2500 ms gives {2, 500000}. Send and receive share the limit, after which a blocked
  // call returns -1.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!sourceAddress.empty()) {
    sockaddr_in source = Address(sourceAddress, 0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      Close();
      throw std::runtime_error("cannot bind the source address " + sourceAddress + ": " + std::strerror(errno));
    }
  }
  sockaddr_in target = Address(host, port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    int err = errno;
    Close();
    throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(err));
  }
}

TSocket::~TSocket() { Close(); }

TSocket::TSocket(TSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

void TSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TSocket::SendAll(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

void TSocket::SendBefore(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_MORE tells the kernel more data follows, so the preamble can share a segment with the
    // first handshake bytes.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_MORE);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

// Returns true only when the peer closes (a read of 0) or the read fails with a hard error;
// received bytes are dropped and the wait goes on. A timeout, a poll failure or EAGAIN/EINTR give
// false.
bool TSocket::WaitClosed(int timeoutMs) {
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, left);
    if (ready <= 0) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

TTlsConnection::TTlsConnection(int port, const std::string& sourceAddress, const std::string& host, int timeoutMs,
                               TClientKeys keys)
    : socket_(host, port, sourceAddress, timeoutMs) {
  ssl_ = SSL_new(ClientContext(keys));
  // The SSL object uses the socket's descriptor without owning it; socket_ closes it.
  SSL_set_fd(ssl_, socket_.Fd());
}

TTlsConnection::~TTlsConnection() {
  if (ssl_) SSL_free(ssl_);
  // Clears this thread's OpenSSL error queue, so failures here do not show up in later OpenSSL
  // calls.
  ERR_clear_error();
}

void TTlsConnection::Offer(const TTlsOffer& offer) {
  if (offer.Version != 0) {
    // Version 0 keeps the context's range; any other value pins both ends, so only that version is
    // offered. This must happen before Handshake.
    SSL_set_min_proto_version(ssl_, offer.Version);
    SSL_set_max_proto_version(ssl_, offer.Version);
  }
  if (offer.Ciphers) SSL_set_cipher_list(ssl_, offer.Ciphers);
  if (offer.Signatures) SSL_set1_sigalgs_list(ssl_, offer.Signatures);
}

std::string TTlsConnection::Cipher() const { return SSL_get_cipher_name(ssl_); }

bool TTlsConnection::Handshake() {
  bool ok = SSL_connect(ssl_) == 1;
  ERR_clear_error();
  return ok;
}

std::string TTlsConnection::PeerKeyType() const {
  const X509* cert = SSL_get0_peer_certificate(ssl_);
  EVP_PKEY* key = cert ? X509_get0_pubkey(cert) : nullptr;
  if (!key) return "";
  const int type = EVP_PKEY_get_base_id(key);
  return type == EVP_PKEY_EC ? "EC" : type == EVP_PKEY_RSA ? "RSA" : "other";
}

bool TTlsConnection::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    int n = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    // Any failed write, including one on a closed connection, ends with false and a cleared error
    // queue.
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string TTlsConnection::ReadAll() {
  std::string data;
  char buf[65536];
  bool sized = false;
  while (true) {
    int n = SSL_read(ssl_, buf, sizeof buf);
    // Reading ends at close_notify, a connection error or the receive timeout; whatever arrived is
    // returned.
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Only chunks read before the head is complete try to reserve space; once sized is true the
    // checks stop.
    if (!sized) sized = ReserveForContent(data);
  }
  // Answer the server's close_notify; the server is waiting for it.
  if (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) SSL_shutdown(ssl_);
  ERR_clear_error();
  return data;
}

std::string TTlsConnection::ReadUntil(const std::string& text) {
  std::string data;
  char buf[4096];
  // Reading stops after the chunk that contains text, so data may hold more than that; it also
  // stops on close or error.
  while (data.find(text) == std::string::npos) {
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ERR_clear_error();
  return data;
}

bool TTlsConnection::WaitClosed(int timeoutMs) { return socket_.WaitClosed(timeoutMs); }

bool TTlsConnection::ReceivedCloseNotify() const { return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0; }

bool Succeeded(const THttpResult& r) {
  return r.Status == 200 && r.Body.find("<isSuccess>1</isSuccess>") != std::string::npos;
}

THttpResult HttpsRequest(int port, const TRequest& request) {
  try {
    TTlsConnection connection(port, request.SourceAddress, request.Host, request.TimeoutMs, request.Keys);
    if (!request.Preamble.empty()) connection.Socket().SendBefore(request.Preamble);
    // Each failing step, and any exception from socket setup, gives the default result.
    if (!connection.Handshake()) return {};
    if (!connection.Send(FormatRequest(request))) return {};
    return ParseResponse(connection.ReadAll());
  } catch (const std::exception&) {
    return {};
  }
}

THttpResult PlainHttpExchange(int port, const std::string& bytes) {
  try {
    TSocket socket("127.0.0.1", port);
    socket.SendAll(bytes);
    std::string raw;
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(socket.Fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
    }
    return ParseResponse(std::move(raw));
  } catch (const std::exception&) {
    return {};
  }
}

THttpResult PlainHttpGet(int port, const std::string& target) {
  // Connection: close makes the server end the connection, and the read loop in PlainHttpExchange
  // ends there.
  return PlainHttpExchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

THttpResult HttpsPost(int port, const std::string& path, const std::string& body, const std::string& sourceAddress,
                      const std::string& contentType) {
  TRequest r;
  r.Target = path;
  r.Body = body;
  r.SourceAddress = sourceAddress;
  r.ContentType = contentType;
  return HttpsRequest(port, r);
}

TLineClient::TLineClient(int port, const std::string& sourceAddress, const std::string& host)
    : socket_(host, port, sourceAddress) {}

void TLineClient::SendLine(const std::string& line) { socket_.SendAll(line + "\r\n"); }

void TLineClient::SendRaw(const std::string& bytes) { socket_.SendAll(bytes); }

std::string TLineClient::ReadLine() {
  while (true) {
    std::size_t nl = pending_.find("\r\n");
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 2);
      return line;
    }
    char buf[4096];
    ssize_t n = ::recv(socket_.Fd(), buf, sizeof buf, 0);
    // A closed connection or a receive timeout throws instead of returning a partial line.
    if (n <= 0) throw std::runtime_error("management connection closed or silent");
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> TLineClient::ReadReply() {
  std::vector<std::string> lines;
  while (true) {
    lines.push_back(ReadLine());
    const std::string& l = lines.back();
    // A line with a space at index 3 ends the reply when it is the first line or repeats the first
    // line's three-character code. A bare three-character line ends the reply too. Example:
    // "250-a", "250-b", "250 ok" is one reply.
    if (l.size() >= 4 && l[3] == ' ' && (lines.size() == 1 || l.compare(0, 3, lines.front(), 0, 3) == 0)) break;
    if (l.size() == 3) break;
  }
  return lines;
}

std::vector<std::string> ManagementCommand(int port, const std::string& line, const std::string& sourceAddress) {
  TLineClient client(port, sourceAddress);
  // The greeting reply is read and dropped first, so only the command's reply is returned.
  client.ReadReply();
  return client.Command(line);
}

bool PortAccepts(int port, const std::string& host) {
  try {
    // The probe uses a 2000 ms socket timeout and closes the connection as soon as s leaves scope.
    TSocket s(host, port, "", 2000);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace qv::test
