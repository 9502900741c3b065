// The application port's two certificates over real TLS on loopback: an ECDSA one beside the RSA
// one, each client getting the one it accepts; a broken ECDSA pair stops the start with its
// reason, like a broken RSA pair; the installation made by QuorvaneSetup serves both once its
// settings name the ECDSA pair.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/ServerFixture.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TlsClient.h"

namespace qv {
namespace {

using test::TServerFixture;

// The reply to an unauthenticated POST to "/"; receiving it shows the request crossed the TLS
// connection and the service answered it.
const std::string kNotAuthorized = "<ErrorReply><isSuccess>0</isSuccess><error>Not Authorized</error></ErrorReply>";
// Only RSA signature schemes (PSS with rsae keys and PKCS#1), so a client offering this list can't
// accept an ECDSA certificate.
const char* const kRsaSignatures =
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512";

struct TOutcome {
  // Stays false when the handshake, the send or the reply check fails, so every failure reads as
  // not served.
  bool Served = false;
  std::string Cipher;
  std::string Key;  // "EC" or "RSA": the certificate the server gave
};

// One request "/" over TLS from a client that offers only the given version (0: any), suites and
// signature algorithms (nullptr: OpenSSL's defaults).
TOutcome Connect(int port, int version, const char* ciphers, const char* signatures) {
  TOutcome outcome;
  test::TTlsConnection connection(port);
  connection.Offer({version, ciphers, signatures});
  // Cipher and Key are filled only after a successful handshake; a failed send still leaves them
  // set.
  if (!connection.Handshake()) return outcome;
  outcome.Cipher = connection.Cipher();
  outcome.Key = connection.PeerKeyType();
  if (connection.Send(test::FormatRequest({"POST", "/", "<r/>"}))) {
    outcome.Served = test::ParseResponse(connection.ReadAll()).Body == kNotAuthorized;
  }
  return outcome;
}

void UseEcPair(TServerFixture& server, const std::string& cert = "default-ec.cer",
               const std::string& key = "default-ec.key") {
  // The test ECDSA pair is written into the folder first; an empty name leaves that setting unset,
  // which lets a case name only half of the pair.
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
  // The expected outcome of one client configuration, checked by ExpectClients.
  const char* Cipher;  // empty: whichever the version's first choice is
};

void ExpectClients(int port, const std::vector<TClientCase>& cases) {
  for (const TClientCase& c : cases) {
    const TOutcome outcome = Connect(port, c.Version, c.Ciphers, c.Signatures);
    EXPECT_EQ(outcome.Served, c.Served) << c.Name << " (" << outcome.Cipher << ")";
    // Key and cipher mean nothing without a served request, so they are checked only for served
    // cases.
    if (!c.Served) continue;
    EXPECT_EQ(outcome.Key, c.Key) << c.Name;
    // An empty expected cipher string skips the cipher check.
    if (*c.Cipher) {
      EXPECT_EQ(outcome.Cipher, c.Cipher) << c.Name;
    }
  }
}

TEST(TlsCertificates, EachClientGetsTheCertificateItAccepts) {
  TServerFixture server;
  UseEcPair(server);
  server.Start();
  // With both pairs named, the server has to pick per client: clients able to verify ECDSA get the
  // EC certificate, and clients limited to RSA suites or signatures get RSA.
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
  // The pair is on disk but never named, so it must not be offered.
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
  // Each case gets a fresh fixture with the RSA pair installed and named before Prepare runs, so
  // only the ECDSA setup is broken, or, in the last case, the RSA names are replaced by ECDSA
  // files.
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
    // An application port of 0 after Activate shows that no listener was opened.
    EXPECT_EQ(server.AppPort(), 0) << c.Name;
    EXPECT_NE(server.Log().find(c.Reason), std::string::npos) << c.Name << "\n" << server.Log();
    // The reason must be logged, and the start must not be reported as done.
    EXPECT_EQ(server.Log().find("Quorvane Service activated"), std::string::npos) << c.Name;
  }
}

// The real programs: setup makes both pairs and names the ECDSA one in quorvane.conf; the service
// reads it from there.
// Setup makes the ECDSA pair ready but the service offers RSA only until quorvane.conf names it;
// then each client gets the certificate it accepts.
TEST(TlsCertificates, AnInstallationMadeBySetupServesBothOnceTheSettingsNameTheEcdsaPair) {
  test::TTempFolder folder("qvtls");
  test::PrepareProgramFolder(folder.Path(), "admin", "Admin-Passw0rd", false);
  // Each call starts a new service process on the folder and stops it, so every call reads
  // quorvane.conf anew; it returns the key type served, or empty if the request fails.
  const auto served = [&](test::TClientKeys keys) {
    test::TServiceProcess service(folder.Path());
    service.Start();
    test::TTlsConnection connection(service.AppPort(), "", "127.0.0.1", 10000, keys);
    std::string key;
    if (connection.Handshake() && connection.Send(test::FormatRequest({"POST", "/", "<r/>"})) &&
        test::ParseResponse(connection.ReadAll()).Body == kNotAuthorized) {
      key = connection.PeerKeyType();
    }
    service.Stop();
    return key;
  };
  // Fresh from setup, the conf names no ECDSA pair, so even a client accepting any key gets RSA.
  EXPECT_EQ(served(test::TClientKeys::Any), "RSA");
  // Appends the names of the pair setup already made; the temporary stream is flushed and closed
  // before the next call starts a service.
  std::ofstream(folder.Path() / "quorvane.conf", std::ios::app) << "ec_cert=default-ec.cer\nec_key=default-ec.key\n";
  EXPECT_EQ(served(test::TClientKeys::Any), "EC");
  // With both pairs named, a client restricted to RSA keys still gets the RSA certificate.
  EXPECT_EQ(served(test::TClientKeys::RsaOnly), "RSA");
}

}  // namespace
}  // namespace qv
