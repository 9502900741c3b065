/*
 * Generates a key, builds and signs a self-signed localhost certificate with it, turns both into
 * PEM text in memory, then writes the key file and the certificate file. OpenSSL objects are held
 * by unique_ptr with their own free function as deleter. Every OpenSSL failure goes through Fail,
 * which adds the first queued OpenSSL error to the message and throws.
 */
#include "service/Certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/Files.h"
#include "platform/SystemError.h"

namespace qv {
namespace {

// Wraps an OpenSSL free function as a unique_ptr deleter, so each handle below is freed on every
// exit, a throw included.
template <auto Fn>
struct TDeleter {
  template <typename T>
  void operator()(T* p) const { Fn(p); }
};
using TKeyPtr = std::unique_ptr<EVP_PKEY, TDeleter<EVP_PKEY_free>>;
using TCertPtr = std::unique_ptr<X509, TDeleter<X509_free>>;
using TExtensionPtr = std::unique_ptr<X509_EXTENSION, TDeleter<X509_EXTENSION_free>>;
using TBioPtr = std::unique_ptr<BIO, TDeleter<BIO_free_all>>;

[[noreturn]] void Fail(const std::string& what) {
  std::string text = what;
  // Only the oldest queued error is reported; the clear drops the rest so they do not show up in a
  // later call's message.
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  throw std::runtime_error(text);
}

TKeyPtr MakeKey(TKeyKind kind) {
  TKeyPtr key(kind == TKeyKind::EcdsaP256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048));
  if (!key) Fail("cannot generate the private key");
  return key;
}

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  TExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) Fail("cannot add a certificate extension");
}

TCertPtr MakeCertificate(EVP_PKEY* key, TKeyKind kind) {
  TCertPtr cert(X509_new());
  if (!cert) Fail("cannot create the certificate");
  constexpr long kTenYears = 10L * 365 * 24 * 60 * 60;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) Fail("cannot draw the certificate serial");
  serial[0] &= 0x7f;  // keep the serial positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // The BIGNUM is freed on both paths before the check, so a failed conversion leaks nothing.
  bool serialSet = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  if (!serialSet) Fail("cannot set the certificate serial");
  // Version value 2 is X.509 v3, which the extensions below need; validity runs from now to ten
  // 365-day years later.
  if (!X509_set_version(cert.get(), 2) || !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kTenYears) ||
      !X509_set_pubkey(cert.get(), key))
    Fail("cannot fill the certificate");
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The same name object then becomes the issuer, which is what makes the certificate self-signed.
  if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0) ||
      !X509_set_issuer_name(cert.get(), name))
    Fail("cannot name the certificate");
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  // An EC key only signs; an RSA key may also encipher (the key exchange of older clients).
  AddExtension(cert.get(), NID_key_usage,
               kind == TKeyKind::EcdsaP256 ? "critical,digitalSignature" : "critical,digitalSignature,keyEncipherment");
  AddExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  if (!X509_sign(cert.get(), key, EVP_sha256())) Fail("cannot sign the certificate");
  return cert;
}

// The PEM text write puts into a memory buffer.
template <typename Write>
std::string PemText(Write&& write, const std::string& what) {
  TBioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get())) Fail("cannot write " + what);
  char* data = nullptr;
  // The data pointer belongs to the BIO, so the bytes are copied into the string before the BIO is
  // freed on return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Puts text in place of path in one step, the file having exactly mode.
void Store(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  try {
    os::ReplaceFile(path, text, mode);
  } catch (const os::TSystemError& e) {
    throw std::runtime_error("cannot write " + path.string() + ": " + e.what());
  }
}

}  // namespace

void GenerateSelfSignedCertificate(const std::filesystem::path& certFile, const std::filesystem::path& keyFile,
                                   TKeyKind kind) {
  // Nothing is written until both PEM texts are built, so a failure in generation leaves both
  // files as they were.
  TKeyPtr key = MakeKey(kind);
  TCertPtr cert = MakeCertificate(key.get(), kind);
  const std::string keyText = PemText(
      [&](BIO* out) { return PEM_write_bio_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr); },
      keyFile.string());
  const std::string certText = PemText([&](BIO* out) { return PEM_write_bio_X509(out, cert.get()); }, certFile.string());
  // The key is written first, with mode 0600; if this throws, the certificate file is not touched.
  Store(keyFile, keyText, 0600);
  Store(certFile, certText, 0644);
}

}  // namespace qv
