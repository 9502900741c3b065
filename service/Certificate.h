// Self-signed TLS certificate for a fresh installation: QuorvaneSetup makes default.cer and
// default.key with it, and tests make their own for a temporary program folder.
#pragma once
#include <filesystem>

namespace qv {

// Writes a new self-signed certificate (RSA 2048 key, SHA-256, CN=localhost, valid 10 years)
// to certFile and its unencrypted private key to keyFile, both PEM. The key file is created
// with mode 0600. RSA rather than EC: the application port's cipher list offers TLS 1.2 clients
// only suites with RSA authentication. Throws std::runtime_error with OpenSSL's error text on failure.
void GenerateSelfSignedCertificate(const std::filesystem::path& certFile,
                                   const std::filesystem::path& keyFile);

}  // namespace qv
