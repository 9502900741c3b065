// Self-signed TLS certificates for a fresh installation: QuorvaneSetup makes default.cer and
// default.key (RSA) and the ECDSA pair named in quorvane.conf with it, and tests make their own
// for a temporary program folder.
#pragma once
#include <filesystem>

namespace qv {

// The key a certificate is made with. RSA every client can use; an ECDSA signature costs the
// server a small part of an RSA one, for the clients that accept it.
enum class TKeyKind { Rsa2048, EcdsaP256 };

// Writes a new self-signed certificate (SHA-256, CN=localhost, valid 10 years) to certFile and
// its unencrypted private key to keyFile, both PEM. The key file is created with mode 0600.
// Throws std::runtime_error with OpenSSL's error text on failure.
void GenerateSelfSignedCertificate(const std::filesystem::path& certFile, const std::filesystem::path& keyFile,
                                   TKeyKind kind = TKeyKind::Rsa2048);

}  // namespace qv
