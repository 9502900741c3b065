// Large replies of the application listener, over real TLS on loopback: they go out in gathered
// chunks of TLS records and must arrive byte for byte whatever their size against the records and
// the chunks, under TLS 1.3 and 1.2 (AEAD and CBC suites); a client that leaves halfway costs
// nothing lasting.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <string>
#include <thread>

#include "service/HttpListener.h"
#include "service/NetworkThreads.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TlsClient.h"

namespace qv {
namespace {

// A body of n printable bytes that differ from one position to the next, so a lost, doubled or
// moved piece shows.
std::string Body(std::size_t n) {
  std::string body(n, ' ');
  for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>(33 + (i * 7 + i / 4093) % 94);
  return body;
}

// A listener whose reply to "/<n>" is Body(n).
class LargeReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InstallTestCertificate(folder_.Path());
    test::InstallTestEcCertificate(folder_.Path());
    THttpSettings settings;
    settings.CertFile = (folder_ / "default.cer").string();
    settings.KeyFile = (folder_ / "default.key").string();
    settings.EcCertFile = (folder_ / "default-ec.cer").string();
    settings.EcKeyFile = (folder_ / "default-ec.key").string();
    listener_.Start({{"127.0.0.1", 0}}, settings);
  }

  int Port() const { return listener_.Ports().front(); }

  test::TTempFolder folder_{"qvlarge"};
  TNetworkThreads threads_{2, TLaneSizes{}};
  THttpListener listener_{threads_, [](const std::string&) { return TGateDecision{}; },
                          [](THttpRequest request) -> THttpAnswer {
                            return THttpReply{200, Body(std::stoul(request.Target.substr(1)))};
                          }};
};

// The whole response to one request over a client that offers only the given version (0: any)
// and suites (nullptr: the defaults).
std::string Fetch(int port, const std::string& request, int version, const char* ciphers) {
  test::TTlsConnection connection(port);
  connection.Offer({version, ciphers, nullptr});
  return connection.Handshake() && connection.Send(request) ? connection.ReadAll() : "";
}

TEST_F(LargeReplies, ArriveByteForByte) {
  const struct {
    const char* Name;
    int Version;
    const char* Ciphers;
  } clients[] = {
      {"TLS 1.3", 0, nullptr},
      {"TLS 1.2, AES-GCM", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256"},
      {"TLS 1.2, AES-CBC", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA"},
  };
  constexpr std::size_t kRecord = 16 * 1024, kChunk = 256 * 1024;
  const std::size_t sizes[] = {0,          1,          4 * kRecord, 4 * kRecord + 1, kChunk - 1,
                               kChunk,     kChunk + 1, 3 * kChunk + kRecord - 5,   5 * 1024 * 1024 + 7};
  for (const auto& client : clients) {
    for (const std::size_t n : sizes) {
      const test::TRequest request{"POST", "/" + std::to_string(n), ""};
      const test::THttpResult reply = test::ParseResponse(Fetch(Port(), test::FormatRequest(request), client.Version,
                                                                client.Ciphers));
      EXPECT_EQ(reply.Status, 200) << client.Name << ", " << n;
      EXPECT_EQ(reply.Header("Content-Length"), std::to_string(n)) << client.Name << ", " << n;
      EXPECT_EQ(reply.Body.size(), n) << client.Name;
      EXPECT_TRUE(reply.Body == Body(n)) << client.Name << ", " << n << " bytes: the body differs";
    }
  }
  // HEAD: the length of the large body, and nothing of it.
  const std::string head = Fetch(Port(), test::FormatRequest({"HEAD", "/3000000", ""}), 0, nullptr);
  EXPECT_NE(head.find("Content-Length: 3000000\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.size(), head.find("\r\n\r\n") + 4);
}

TEST_F(LargeReplies, AClientThatLeavesHalfwayIsLetGo) {
  for (int i = 0; i < 3; ++i) {
    test::TTlsConnection connection(Port());
    ASSERT_TRUE(connection.Handshake());
    ASSERT_TRUE(connection.Send(test::FormatRequest({"POST", "/20000000", ""})));
    EXPECT_NE(connection.ReadUntil("\r\n\r\n").find("200 OK"), std::string::npos);
  }  // each left with most of its reply unread
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (listener_.OpenConnections() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(listener_.OpenConnections(), 0u);
  EXPECT_EQ(test::ParseResponse(Fetch(Port(), test::FormatRequest({"POST", "/300000", ""}), 0, nullptr)).Body,
            Body(300000));
}

}  // namespace
}  // namespace qv
