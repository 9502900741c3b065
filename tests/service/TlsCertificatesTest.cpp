// The application port's two certificates over real TLS on loopback: an ECDSA one beside the RSA
// one, each client getting the one it accepts; a broken ECDSA pair stops the start with its
// reason, like a broken RSA pair; the installation made by QuorvaneSetup serves both.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/InstallSettings.h"
#include "tests/support/ServerFixture.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TlsClient.h"

namespace qv {
namespace {

using test::TServerFixture;

const std::string kNotAuthorized = "<ErrorReply><isSuccess>0</isSuccess><error>Not Authorized</error></ErrorReply>";
const char* const kRsaSignatures =
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512";

struct TOutcome {
  bool Served = false;
  std::string Cipher;
  std::string Key;  // "EC" or "RSA": the certificate the server gave
};

// One request "/" over TLS from a client that offers only the given version (0: any), suites and
// signature algorithms (nullptr: OpenSSL's defaults).
TOutcome Connect(int port, int version, const char* ciphers, const char* signatures) {
  TOutcome outcome;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (version != 0) {
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
  }
  if (ciphers) SSL_CTX_set_cipher_list(ctx, ciphers);
  if (signatures) SSL_CTX_set1_sigalgs_list(ctx, signatures);
  test::TSocket socket("127.0.0.1", port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, socket.Fd());
  if (SSL_connect(ssl) == 1) {
    outcome.Cipher = SSL_get_cipher_name(ssl);
    EVP_PKEY* key = X509_get0_pubkey(SSL_get0_peer_certificate(ssl));
    const int type = key ? EVP_PKEY_get_base_id(key) : 0;
    outcome.Key = type == EVP_PKEY_EC ? "EC" : type == EVP_PKEY_RSA ? "RSA" : "?";
    const std::string request = test::FormatRequest({"POST", "/", "<r/>"});
    std::string reply;
    char buf[4096];
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    }
    outcome.Served = test::ParseResponse(reply).Body == kNotAuthorized;
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return outcome;
}

void UseEcPair(TServerFixture& server, const std::string& cert = "default-ec.cer",
               const std::string& key = "default-ec.key") {
  test::InstallTestEcCertificate(server.Folder());
  if (!cert.empty()) server.Server().SetEcCertFile((server.Folder() / cert).string());
  if (!key.empty()) server.Server().SetEcKeyFile((server.Folder() / key).string());
}

struct TClientCase {
  const char* Name;
  int Version;
  const char* Ciphers;
  const char* Signatures;
  bool Served;
  const char* Key;
  const char* Cipher;  // empty: whichever the version's first choice is
};

void ExpectClients(int port, const std::vector<TClientCase>& cases) {
  for (const TClientCase& c : cases) {
    const TOutcome outcome = Connect(port, c.Version, c.Ciphers, c.Signatures);
    EXPECT_EQ(outcome.Served, c.Served) << c.Name << " (" << outcome.Cipher << ")";
    if (!c.Served) continue;
    EXPECT_EQ(outcome.Key, c.Key) << c.Name;
    if (*c.Cipher) EXPECT_EQ(outcome.Cipher, c.Cipher) << c.Name;
  }
}

TEST(TlsCertificates, EachClientGetsTheCertificateItAccepts) {
  TServerFixture server;
  UseEcPair(server);
  server.Start();
  ExpectClients(server.AppPort(),
                {
                    {"default client", 0, nullptr, nullptr, true, "EC", "TLS_AES_256_GCM_SHA384"},
                    {"TLS 1.3, RSA signatures only", TLS1_3_VERSION, nullptr, kRsaSignatures, true, "RSA", ""},
                    {"TLS 1.2, default client", TLS1_2_VERSION, nullptr, nullptr, true, "EC",
                     "ECDHE-ECDSA-AES256-GCM-SHA384"},
                    {"TLS 1.2, RSA suites only", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA",
                     nullptr, true, "RSA", "ECDHE-RSA-AES128-GCM-SHA256"},
                    {"TLS 1.2, RSA signatures only", TLS1_2_VERSION, nullptr, kRsaSignatures, true, "RSA",
                     "ECDHE-RSA-AES256-GCM-SHA384"},
                    {"TLS 1.2, ECDSA with ChaCha20 only", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", nullptr,
                     true, "EC", "ECDHE-ECDSA-CHACHA20-POLY1305"},
                    {"TLS 1.2, ECDSA with AES-CBC only", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", nullptr, true,
                     "EC", "ECDHE-ECDSA-AES128-SHA"},
                    {"TLS 1.1, ECDSA", TLS1_1_VERSION, "aECDSA:@SECLEVEL=0", nullptr, false, "", ""},
                });
}

TEST(TlsCertificates, WithoutAnEcdsaPairEveryClientGetsRsa) {
  TServerFixture server;
  test::InstallTestEcCertificate(server.Folder());  // present, but not named
  server.Start();
  ExpectClients(server.AppPort(), {
                                      {"default client", 0, nullptr, nullptr, true, "RSA", "TLS_AES_256_GCM_SHA384"},
                                      {"TLS 1.2, default client", TLS1_2_VERSION, nullptr, nullptr, true, "RSA",
                                       "ECDHE-RSA-AES256-GCM-SHA384"},
                                      {"TLS 1.2, ECDSA suites only", TLS1_2_VERSION, "aECDSA", nullptr, false, "", ""},
                                  });
}

TEST(TlsCertificates, ABrokenEcdsaPairStopsTheStartWithItsReason) {
  struct Case {
    const char* Name;
    std::function<void(TServerFixture&)> Prepare;
    std::string Reason;  // a part of the main.log line
  } cases[] = {
      {"certificate file missing", [](TServerFixture& s) { UseEcPair(s, "missing-ec.cer"); },
       "Could not load certificate"},
      {"certificate file not PEM",
       [](TServerFixture& s) {
         test::WriteFile(s.Folder() / "garbage-ec.cer", "not a certificate\n");
         UseEcPair(s, "garbage-ec.cer");
       },
       "garbage-ec.cer"},
      {"key file not PEM",
       [](TServerFixture& s) {
         test::WriteFile(s.Folder() / "garbage-ec.key", "not a key\n");
         UseEcPair(s, "default-ec.cer", "garbage-ec.key");
       },
       "Could not load private key"},
      {"the RSA key with the ECDSA certificate", [](TServerFixture& s) { UseEcPair(s, "default-ec.cer", "default.key"); },
       "does not match the certificate"},
      {"an RSA pair named as the ECDSA one", [](TServerFixture& s) { UseEcPair(s, "default.cer", "default.key"); },
       "is not an ECDSA certificate"},
      {"ec_cert without ec_key", [](TServerFixture& s) { UseEcPair(s, "default-ec.cer", ""); },
       "needs both ec_cert and ec_key"},
      {"the first pair is ECDSA already",
       [](TServerFixture& s) {
         UseEcPair(s);
         s.Server().SetCertFile((s.Folder() / "default-ec.cer").string());
         s.Server().SetKeyFile((s.Folder() / "default-ec.key").string());
       },
       "is already an ECDSA one"},
  };
  for (const Case& c : cases) {
    TServerFixture server;
    TQVServer& s = server.Server();
    test::InstallTestCertificate(server.Folder());
    s.SetLogDir((server.Folder() / "logs").string());
    s.SetRulesFile((server.Folder() / "rules.txt").string());
    s.SetCertFile((server.Folder() / "default.cer").string());
    s.SetKeyFile((server.Folder() / "default.key").string());
    c.Prepare(server);
    s.AddApplicationBinding("127.0.0.1", 0);
    s.Activate();
    EXPECT_EQ(server.AppPort(), 0) << c.Name;
    EXPECT_NE(server.Log().find(c.Reason), std::string::npos) << c.Name << "\n" << server.Log();
    EXPECT_EQ(server.Log().find("Quorvane Service activated"), std::string::npos) << c.Name;
  }
}

// The real programs: setup makes both pairs; once the administrator names the ECDSA one in
// quorvane.conf, the service reads it from there.
TEST(TlsCertificates, AnInstallationMadeBySetupServesBoth) {
  test::TTempFolder folder("qvtls");
  test::PrepareProgramFolder(folder.Path(), "admin", "Admin-Passw0rd", false);
  TInstallSettings settings = LoadInstallSettings(folder.Path());
  settings.EcCertFile = "default-ec.cer";
  settings.EcKeyFile = "default-ec.key";
  SaveInstallSettings(folder.Path(), settings);
  test::TServiceProcess service(folder.Path());
  service.Start();
  for (const auto& [keys, expected] : {std::pair{test::TClientKeys::Any, "EC"}, {test::TClientKeys::RsaOnly, "RSA"}}) {
    test::TTlsConnection connection(service.AppPort(), "", "127.0.0.1", 10000, keys);
    ASSERT_TRUE(connection.Handshake());
    EXPECT_EQ(connection.PeerKeyType(), expected);
    ASSERT_TRUE(connection.Send(test::FormatRequest({"POST", "/", "<r/>"})));
    EXPECT_EQ(test::ParseResponse(connection.ReadAll()).Body, kNotAuthorized);
  }
}

}  // namespace
}  // namespace qv
