// The client's address behind a load balancer: the PROXY header reader on its own (both versions,
// strict and bounded), then a real server on loopback with 127.0.0.2 as its trusted balancer and
// 127.0.0.3 as an ordinary peer: every header form names the client the session is bound to; the
// connection rules, the login hold-back, the audit trail and main.log see that client; headers
// from untrusted peers, malformed, oversize, slow or missing headers close the connection; and
// without trusted_proxies a header is honoured from nobody.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "processor/Passwords.h"
#include "processor/xml/ReplyDocument.h"
#include "service/ProxyHeader.h"
#include "service/LoginThrottle.h"
#include "tests/support/AuditTrailReader.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/ServerFixture.h"

using namespace qv;
using namespace qv::test;
using namespace std::chrono_literals;

namespace {

// --- Headers as a balancer writes them ---

std::string V1(const std::string& family, const std::string& source, const std::string& destination = "10.0.0.1",
               const std::string& ports = "56324 443") {
  return "PROXY " + family + " " + source + " " + destination + " " + ports + "\r\n";
}

const std::string kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

std::string V2(std::uint8_t versionCommand, std::uint8_t familyTransport, const std::string& payload) {
  std::string header = kV2Signature;
  header += static_cast<char>(versionCommand);
  header += static_cast<char>(familyTransport);
  header += static_cast<char>(payload.size() >> 8);
  header += static_cast<char>(payload.size() & 0xFF);
  return header + payload;
}

std::string Packed(int family, const std::string& text) {
  unsigned char bytes[16] = {};
  if (::inet_pton(family, text.c_str(), bytes) != 1) throw std::runtime_error("bad address " + text);
  return std::string(reinterpret_cast<const char*>(bytes), family == AF_INET ? 4 : 16);
}

const std::string kPorts("\xDB\xF4\x01\xBB", 4);  // 56324, 443

std::string V2Tcp4(const std::string& source, const std::string& tlvs = "") {
  return V2(0x21, 0x11, Packed(AF_INET, source) + Packed(AF_INET, "10.0.0.1") + kPorts + tlvs);
}

std::string V2Tcp6(const std::string& source) {
  return V2(0x21, 0x21, Packed(AF_INET6, source) + Packed(AF_INET6, "2001:db8::1") + kPorts);
}

std::string V2Local() { return V2(0x20, 0x00, ""); }

// --- The reader on its own ---

TEST(ProxyHeader, ReadsEveryFormAndRefusesWhatIsNotExactlyAHeader) {
  using S = TProxyHeader::TState;
  const std::string tls = "\x16\x03\x01\x02\x00\x01";  // what follows: the client's TLS stream
  const std::string unknownLongest = "PROXY UNKNOWN " + std::string(39, 'f') + " " + std::string(39, 'f') + " 65535 65535\r\n";
  const std::string tlv = std::string("\x04\x00\x03xyz", 6);  // a NOOP TLV, skipped
  struct Case {
    const char* Name;
    std::string Bytes;
    S State;
    std::size_t Length = 0;
    std::optional<std::string> Source = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"v1 TCP4", V1("TCP4", "192.0.2.7") + tls, S::Complete, V1("TCP4", "192.0.2.7").size(), "192.0.2.7"},
      {"v1 TCP6", V1("TCP6", "2001:DB8::7", "::1", "0 65535"), S::Complete, V1("TCP6", "2001:DB8::7", "::1", "0 65535").size(), "2001:db8::7"},
      {"v1 UNKNOWN short", "PROXY UNKNOWN\r\n" + tls, S::Complete, 15},
      {"v1 UNKNOWN longest", unknownLongest, S::Complete, 107},
      {"v1 one byte", "P", S::Incomplete},
      {"v1 without its line end yet", "PROXY TCP4 192.0.2.7 10.0", S::Incomplete},
      {"v1 longer than 107 bytes", "PROXY UNKNOWN " + std::string(100, 'f') + "\r\n", S::Invalid},
      {"v1 a lone LF", "PROXY TCP4 192.0.2.7 10.0.0.1 1 2\n" + tls, S::Invalid},
      {"v1 a CR inside", "PROXY TCP4 192.0.2.7\r 10.0.0.1 1 2\r\n", S::Invalid},
      {"v1 a leading zero", V1("TCP4", "192.0.2.07"), S::Invalid},
      {"v1 a port with a leading zero", V1("TCP4", "192.0.2.7", "10.0.0.1", "0443 443"), S::Invalid},
      {"v1 a port past 65535", V1("TCP4", "192.0.2.7", "10.0.0.1", "65536 443"), S::Invalid},
      {"v1 an IPv6 address as TCP4", V1("TCP4", "2001:db8::7", "10.0.0.1"), S::Invalid},
      {"v1 a bad destination", V1("TCP4", "192.0.2.7", "10.0.0"), S::Invalid},
      {"v1 two spaces", "PROXY TCP4  192.0.2.7 10.0.0.1 1 2\r\n", S::Invalid},
      {"v1 a missing port", "PROXY TCP4 192.0.2.7 10.0.0.1 1\r\n", S::Invalid},
      {"v1 another protocol", V1("UDP4", "192.0.2.7"), S::Invalid},
      {"v1 lower case", "proxy TCP4 192.0.2.7 10.0.0.1 1 2\r\n", S::Invalid},
      {"v2 TCP4", V2Tcp4("192.0.2.7") + tls, S::Complete, 28, "192.0.2.7"},
      {"v2 TCP4 with a TLV", V2Tcp4("192.0.2.7", tlv), S::Complete, 34, "192.0.2.7"},
      {"v2 TCP6", V2Tcp6("2001:db8::7"), S::Complete, 52, "2001:db8::7"},
      {"v2 TCP6 IPv4-mapped", V2Tcp6("::ffff:192.0.2.7"), S::Complete, 52, "192.0.2.7"},
      {"v2 LOCAL", V2Local() + tls, S::Complete, 16},
      {"v2 LOCAL with addresses", V2(0x20, 0x11, std::string(12, '\x01')), S::Complete, 28},
      {"v2 PROXY of an unspecified family", V2(0x21, 0x00, ""), S::Complete, 16},
      {"v2 PROXY over UNIX", V2(0x21, 0x31, std::string(216, 'u')), S::Complete, 232},
      {"v2 the signature only", kV2Signature, S::Incomplete},
      {"v2 the addresses still missing", V2Tcp4("192.0.2.7").substr(0, 20), S::Incomplete},
      {"v2 version 1", V2(0x11, 0x11, std::string(12, '\x01')), S::Invalid},
      {"v2 command 2", V2(0x22, 0x11, std::string(12, '\x01')), S::Invalid},
      {"v2 family 4", V2(0x21, 0x41, std::string(12, '\x01')), S::Invalid},
      {"v2 transport 3", V2(0x21, 0x13, std::string(12, '\x01')), S::Invalid},
      {"v2 addresses cut short", V2(0x21, 0x11, std::string(8, '\x01')), S::Invalid},
      {"v2 TLVs past the cap", V2(0x21, 0x11, std::string(kMaxProxyV2Bytes - 15, '\x01')), S::Invalid},
      {"v2 TLVs up to the cap", V2(0x21, 0x11, std::string(kMaxProxyV2Bytes - 16, '\x01')), S::Complete, kMaxProxyV2Bytes, "1.1.1.1"},
      {"v2 a wrong signature", std::string("\r\n\r\n\0\r\nQUIT!", 12) + std::string(20, '\x01'), S::Invalid},
      {"a TLS handshake", tls, S::Invalid},
      {"an HTTP request", "GET / HTTP/1.1\r\n\r\n", S::Invalid},
      {"nothing yet", "", S::Incomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const TProxyHeader header = ReadProxyHeader(c.Bytes);
    EXPECT_EQ(header.State, c.State);
    if (c.State != S::Complete) continue;
    EXPECT_EQ(header.Length, c.Length);
    EXPECT_EQ(header.Source, c.Source);
  }
  EXPECT_TRUE(LooksLikeProxyHeader("P"));
  EXPECT_TRUE(LooksLikeProxyHeader("\r\n"));
  EXPECT_TRUE(LooksLikeProxyHeader(V2Local()));
  EXPECT_FALSE(LooksLikeProxyHeader(tls));
  EXPECT_FALSE(LooksLikeProxyHeader(""));
}

// --- A real server behind a balancer ---

constexpr const char* kBalancer = "127.0.0.2";
constexpr const char* kOutsider = "127.0.0.3";
constexpr int kTimeoutSeconds = 2;

std::string LoginBody(const std::string& password = kAdminPassword) {
  return std::string("<r><user>") + kAdminUser + "</user><password>" + password + "</password></r>";
}

std::string Session(const std::string& id) { return "<r><sessionid>" + id + "</sessionid></r>"; }

std::string SessionOf(const THttpResult& login) {
  const auto start = login.Body.find("<sessionid>");
  if (login.Status != 200 || start == std::string::npos) return "";
  return login.Body.substr(start + 11, login.Body.find("</sessionid>") - start - 11);
}

// Whether the server closes the connection within waitMs without having sent a byte.
bool ClosedUnanswered(TSocket& socket, int waitMs = 10000) {
  pollfd p{socket.Fd(), POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return false;
  char byte = 0;
  const ssize_t n = ::recv(socket.Fd(), &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

bool Eventually(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class ProxyProtocol : public ::testing::Test {
 protected:
  void Start(const std::string& trusted, const std::string& rules = "") {
    if (!rules.empty()) std::ofstream(folder_.Home() / "rules.txt") << rules;
    server_.Server().SetConnectionTimeout(kTimeoutSeconds);
    if (!trusted.empty()) server_.Server().SetTrustedProxies(trusted);
    server_.Start();
  }

  // One request through the balancer (its header sent with the TLS handshake's first flight).
  THttpResult Via(const std::string& header, const std::string& path, const std::string& body,
                  const std::string& source = kBalancer) {
    TRequest r;
    r.Target = path;
    r.Body = body;
    r.SourceAddress = source;
    r.Preamble = header;
    return server_.Request(r);
  }

  // The same with the header in a segment of its own, a moment before the handshake.
  THttpResult ViaApart(const std::string& header, const std::string& path, const std::string& body) {
    try {
      TTlsConnection c(server_.AppPort(), kBalancer);
      c.Socket().SendAll(header);
      std::this_thread::sleep_for(100ms);
      TRequest request;
      request.Target = path;
      request.Body = body;
      if (!c.Handshake() || !c.Send(FormatRequest(request))) return {};
      return ParseResponse(c.ReadAll());
    } catch (const std::exception&) {
      return {};
    }
  }

  TProgramFolder folder_{true};
  TServerFixture server_{folder_.Home()};
};

}  // namespace

// A session made through the balancer is bound to the client the header names: usable by that
// client through either version of the header, by nobody else, and not by the balancer itself
// without a header. LOCAL (the balancer's health check) and UNKNOWN name the balancer itself.
TEST_F(ProxyProtocol, EveryHeaderFormNamesTheClientItsSessionIsBoundTo) {
  Start(std::string(kBalancer) + ", fd00::/8");
  struct Case {
    const char* Name;
    std::string Login, Use, Other;
    bool Apart = false;
  };
  const Case cases[] = {
      {"v1 TCP4", V1("TCP4", "192.0.2.7"), V2Tcp4("192.0.2.7"), V1("TCP4", "192.0.2.8")},
      {"v1 TCP6", V1("TCP6", "2001:db8::7", "2001:db8::1"), V2Tcp6("2001:db8::7"), V2Tcp6("2001:db8::8")},
      {"v2 TCP4", V2Tcp4("198.51.100.4"), V1("TCP4", "198.51.100.4"), V2Tcp4("198.51.100.5"), true},
      {"v2 TCP6", V2Tcp6("2001:db8::9"), V1("TCP6", "2001:db8::9", "2001:db8::1"), V1("TCP6", "2001:db8::a", "::1")},
      {"v2 LOCAL", V2Local(), V2Local(), V2Tcp4(kOutsider)},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", V2Local(), V1("TCP4", kOutsider)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const THttpResult login = c.Apart ? ViaApart(c.Login, "/Login", LoginBody()) : Via(c.Login, "/Login", LoginBody());
    const std::string id = SessionOf(login);
    ASSERT_FALSE(id.empty()) << login.Status << " " << login.Body;
    EXPECT_TRUE(Succeeded(Via(c.Use, "/GetOptions", Session(id))));
    EXPECT_TRUE(Succeeded(ViaApart(c.Use, "/GetOptions", Session(id))));
    EXPECT_EQ(Via(c.Other, "/GetOptions", Session(id)).Body, xml::kNotAuthorized);
    EXPECT_EQ(server_.Post("/GetOptions", Session(id)).Body, xml::kNotAuthorized);  // 127.0.0.1, no header
    EXPECT_EQ(Via("", "/GetOptions", Session(id)).Status, 0);  // the balancer without a header: closed
  }
  EXPECT_TRUE(Eventually([&] { return server_.Server().OpenConnectionCount() == 0; }));
}

// The rules judge the client, not the balancer (whose own address they reject here); the audit
// trail and main.log name the client; wrong logins hold back the client that gave them, not the
// others behind the same balancer.
TEST_F(ProxyProtocol, RulesHoldBackAuditTrailAndLogSeeTheClient) {
  Start(kBalancer, "REJECT 192.0.2.66\nREJECT 127.0.0.2\n");
  EXPECT_EQ(Via(V1("TCP4", "192.0.2.66"), "/Login", LoginBody()).Status, 0);
  EXPECT_TRUE(server_.WaitForLog("192.0.2.66 Rejecting as per rules."));

  const std::string id = SessionOf(Via(V2Tcp4("192.0.2.7"), "/Login", LoginBody()));
  ASSERT_FALSE(id.empty());
  const auto trailAfter = [&](const std::string& seq) {
    const std::string after = seq.empty() ? "" : "<afterseq>" + seq + "</afterseq>";
    const THttpResult trail = Via(V2Tcp4("192.0.2.7"), "/GetAuditTrail", "<r><sessionid>" + id + "</sessionid>" + after + "</r>");
    EXPECT_TRUE(Succeeded(trail)) << trail.Body;
    return ParseAuditTrail(trail.Body);
  };
  const TTrailPage before = trailAfter("");
  const std::string start = before.Entries.empty() ? "0" : before.Entries.back().Seq;
  const std::string lock = "<r><sessionid>" + id + "</sessionid><lockedthrough>2026-03-31</lockedthrough></r>";
  ASSERT_TRUE(Succeeded(Via(V2Tcp4("192.0.2.7"), "/SetPeriodLock", lock)));
  const TTrailPage page = trailAfter(start);
  ASSERT_EQ(page.Entries.size(), 1u);
  EXPECT_EQ(page.Entries.back().Operation, "/SetPeriodLock");
  EXPECT_EQ(page.Entries.back().Address, "192.0.2.7");

  // Wrong logins of one client at once: past its burst they are refused without a password check,
  // while another client behind the same balancer logs in.
  constexpr int kWrong = static_cast<int>(TLoginThrottle::kBurst) * 2;
  const std::uint64_t checksBefore = PasswordChecks();
  std::vector<std::thread> burst;
  for (int i = 0; i < kWrong; ++i) {
    burst.emplace_back([this] { Via(V1("TCP4", "192.0.2.9"), "/Login", LoginBody("wrong")); });
  }
  for (auto& t : burst) t.join();
  EXPECT_LT(PasswordChecks() - checksBefore, static_cast<std::uint64_t>(kWrong));
  EXPECT_FALSE(SessionOf(Via(V1("TCP4", "192.0.2.10"), "/Login", LoginBody())).empty());

  for (const std::string& line : server_.LogMessages()) {
    if (line.find("as per") == std::string::npos) continue;
    EXPECT_EQ(line.find("127.0.0.2"), std::string::npos) << line;
  }
  EXPECT_TRUE(server_.WaitForLog("Client addresses taken from PROXY headers of 127.0.0.2"));
}

// A balancer listening on IPv6 names its IPv4 clients by their IPv4-mapped addresses: the IPv4
// rules judge them all the same, in either version of the header, and a true IPv6 client is not
// caught by them.
TEST_F(ProxyProtocol, IPv4MappedClientsAreJudgedByTheIPv4Rules) {
  Start(kBalancer, "REJECT 192.0.2.66\nREJECT 198.51.100.0/24\n");
  const std::string refused[] = {V1("TCP6", "::ffff:192.0.2.66", "::ffff:10.0.0.1"), V2Tcp6("::ffff:192.0.2.66"),
                                 V2Tcp6("::ffff:198.51.100.3"), V1("TCP6", "0:0:0:0:0:ffff:c633:6409", "::1")};
  for (const std::string& header : refused) EXPECT_EQ(Via(header, "/Login", LoginBody()).Status, 0);
  EXPECT_TRUE(server_.WaitForLog("192.0.2.66 Rejecting as per rules."));
  EXPECT_TRUE(server_.WaitForLog("198.51.100.3 Rejecting as per rules."));
  EXPECT_TRUE(server_.WaitForLog("198.51.100.9 Rejecting as per rules."));
  EXPECT_FALSE(SessionOf(Via(V2Tcp6("::ffff:192.0.2.67"), "/Login", LoginBody())).empty());
  EXPECT_FALSE(SessionOf(Via(V2Tcp6("2001:db8::c000:242"), "/Login", LoginBody())).empty());
}

// A header from a peer that is not trusted is never read: the connection closes unanswered (a
// client behind the balancer that sends a header of its own, too). Without a header that peer is
// served as ever.
TEST_F(ProxyProtocol, HeadersFromUntrustedPeersCloseTheConnection) {
  Start(kBalancer);
  for (const std::string& header : {V1("TCP4", "192.0.2.7"), V2Tcp4("192.0.2.7"), V2Local()}) {
    SCOPED_TRACE(header.substr(0, 5));
    TSocket outsider("127.0.0.1", server_.AppPort(), kOutsider);
    outsider.SendAll(header);
    EXPECT_TRUE(ClosedUnanswered(outsider));
    TSocket relayed("127.0.0.1", server_.AppPort(), kBalancer);
    relayed.SendAll(V1("TCP4", "192.0.2.7") + header);
    EXPECT_TRUE(ClosedUnanswered(relayed));
    EXPECT_EQ(Via(header, "/Login", LoginBody(), kOutsider).Status, 0);
  }
  EXPECT_EQ(server_.Post("/", "<r/>", kOutsider).Body, xml::kNotAuthorized);
  EXPECT_FALSE(SessionOf(server_.Post("/Login", LoginBody(), kOutsider)).empty());
  EXPECT_TRUE(Eventually([&] { return server_.Server().OpenConnectionCount() == 0; }));
}

// From the balancer, anything but one whole valid header within the time-out closes the
// connection: nothing is answered, and nothing stays open.
TEST_F(ProxyProtocol, MalformedOversizeSlowOrMissingHeadersCloseTheConnection) {
  Start("127.0.0.0/30");  // the balancer as a network
  const std::string tls = "\x16\x03\x01\x00\x05hello";
  const struct {
    const char* Name;
    std::string Bytes;
  } cases[] = {
      {"no header", tls},
      {"malformed v1", "PROXY TCP4 192.0.2.7\r\n" + tls},
      {"v1 past 107 bytes", "PROXY UNKNOWN " + std::string(200, 'f') + "\r\n"},
      {"v1 ended by LF alone", "PROXY TCP4 192.0.2.7 10.0.0.1 1 2\n" + tls},
      {"v2 version 1", V2(0x11, 0x11, std::string(12, '\x01'))},
      {"v2 TLVs past the cap", V2(0x21, 0x11, std::string(4000, '\x01'))},
      {"v2 cut short, then silence", V2Tcp4("192.0.2.7").substr(0, 20)},
      {"v1 cut short, then silence", "PROXY TCP4 192.0"},
      {"silence", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TSocket balancer("127.0.0.1", server_.AppPort(), kBalancer);
    if (!c.Bytes.empty()) balancer.SendAll(c.Bytes);
    EXPECT_TRUE(ClosedUnanswered(balancer, (kTimeoutSeconds + 8) * 1000));
  }

  // A header trickled a byte at a time is cut off at the time-out before it is whole.
  TSocket trickle("127.0.0.1", server_.AppPort(), kBalancer);
  const std::string header = V1("TCP6", "2001:db8::7", "2001:db8::1");
  std::size_t sent = 0;
  bool closed = false;
  for (; sent < header.size() && !closed; ++sent) {
    try {
      trickle.SendAll(header.substr(sent, 1));
    } catch (const std::exception&) {
      break;
    }
    closed = ClosedUnanswered(trickle, 250);
  }
  EXPECT_TRUE(closed || ClosedUnanswered(trickle));
  EXPECT_LT(sent, header.size());
  EXPECT_TRUE(Eventually([&] { return server_.Server().OpenConnectionCount() == 0; }));
  EXPECT_EQ(Via(V1("TCP4", "192.0.2.7"), "/", "<r/>").Body, xml::kNotAuthorized);
}

// Without trusted_proxies nobody's header is honoured: the bytes are not TLS, the handshake fails.
TEST_F(ProxyProtocol, OffByDefault) {
  Start("");
  EXPECT_EQ(Via(V1("TCP4", "192.0.2.7"), "/", "<r/>").Status, 0);
  EXPECT_EQ(Via(V2Tcp4("192.0.2.7"), "/", "<r/>").Status, 0);
  const std::string id = SessionOf(server_.Post("/Login", LoginBody(), kBalancer));
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(Succeeded(server_.Post("/GetOptions", Session(id), kBalancer)));
  EXPECT_EQ(server_.Log().find("PROXY"), std::string::npos);
}
