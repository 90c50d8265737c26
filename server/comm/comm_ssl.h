// TLS settings of the HTTP services: each checks its certificate and key
// once at start and serves HTTPS only when both load; the result per module
// is kept for the start-up banner.
#pragma once

#include <string>
#include <string_view>

#include "server/comm/comm_error.h"

namespace comm {

struct SSLConfig {
  bool enabled = false;
  std::string certFile;
  std::string keyFile;
};

// Checks the pair (logging why it falls back to HTTP); the names come back
// unchanged.
SSLConfig LoadSSLConfig(std::string_view module, const std::string& certFile, const std::string& keyFile);

// Loads a PEM certificate chain and its private key and checks that they
// match. An encrypted key fails (no passphrase prompt). Error texts:
// "tls: failed to find any PEM data in certificate input" / "... key input",
// "tls: private key does not match public key", else "tls: <reason>".
Error CheckCertKeyPair(const std::string& certFile, const std::string& keyFile);

void SetModuleSSL(std::string_view module, bool enabled);
// False for a module never recorded.
bool GetModuleSSL(std::string_view module);

}  // namespace comm
