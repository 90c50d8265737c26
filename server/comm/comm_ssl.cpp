/*
 * Decides whether a service can use TLS by loading its certificate and key into a throwaway
 * OpenSSL context. LoadSSLConfig tests that both files exist, passes them to CheckCertKeyPair and
 * turns a failure into a log line and a disabled config, not an error for the caller. Apart from
 * that, a map under a reader/writer lock records one flag per module.
 */
#include "server/comm/comm_ssl.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "server/comm/comm_log.h"
#include "server/comm/comm_textfmt.h"

namespace comm {
namespace {

std::shared_mutex gSSLMu;
// The transparent comparator lets GetModuleSSL look up a string_view without building a string.
std::map<std::string, bool, std::less<>> gModuleSSL;

// Whether the file holds at least one PEM block header (read errors: the
// OpenSSL load below reports them).
Result<bool> HasPEMData(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(PathError("open", path, errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str().find("-----BEGIN ") != std::string::npos;
}

// An encrypted key must fail the check instead of prompting on the terminal.
int RefusePassphrase(char*, int, int, void*) { return -1; }

// Turns the oldest entry of this thread's OpenSSL error queue into text and empties the queue, so
// nothing stays behind for a later call.
Error LastTLSError() {
  unsigned long e = ERR_peek_error();  // the root cause comes first
  ERR_clear_error();
  // With the certificate already in the context, loading the key can itself report the mismatch;
  // this gives it the same text as the explicit check at the end of CheckCertKeyPair.
  if (ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH && ERR_GET_LIB(e) == ERR_LIB_X509) {
    return Error("tls: private key does not match public key");
  }
  const char* reason = ERR_reason_error_string(e);
  std::string text = reason != nullptr ? reason : "unknown error";
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Error("tls: " + text);
}

}  // namespace

Error CheckCertKeyPair(const std::string& certFile, const std::string& keyFile) {
  auto certPEM = HasPEMData(certFile);
  if (!certPEM) return certPEM.error();
  if (!*certPEM) return Error("tls: failed to find any PEM data in certificate input");
  auto keyPEM = HasPEMData(keyFile);
  if (!keyPEM) return keyPEM.error();
  if (!*keyPEM) return Error("tls: failed to find any PEM data in key input");

  // LastTLSError reports the oldest entry, so one left over from earlier work on this thread would
  // hide the real cause.
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_method()), &SSL_CTX_free);
  if (!ctx) return LastTLSError();
  // Must be set before the key is loaded, since the load is what asks for the passphrase.
  SSL_CTX_set_default_passwd_cb(ctx.get(), RefusePassphrase);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1) return LastTLSError();
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) return LastTLSError();
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  return {};
}

SSLConfig LoadSSLConfig(std::string_view module, const std::string& certFile, const std::string& keyFile) {
  SSLConfig out{false, certFile, keyFile};
  if (certFile.empty() || keyFile.empty()) return out;  // plain HTTP is the normal setup
  struct stat st{};
  // Checked apart from the pair so that the log names the file that is unavailable.
  if (::stat(certFile.c_str(), &st) != 0) {
    Logf("⚠️ [{}] cert file unavailable, fallback to HTTP: {} ({})", module, certFile,
         PathError("stat", certFile, errno));
    return out;
  }
  if (::stat(keyFile.c_str(), &st) != 0) {
    Logf("⚠️ [{}] key file unavailable, fallback to HTTP: {} ({})", module, keyFile, PathError("stat", keyFile, errno));
    return out;
  }
  // An Error converts to true when it holds a failure.
  if (Error err = CheckCertKeyPair(certFile, keyFile)) {
    Logf("⚠️ [{}] cert/key invalid, fallback to HTTP: {}", module, err);
    return out;
  }
  out.enabled = true;
  return out;
}

void SetModuleSSL(std::string_view module, bool enabled) {
  std::unique_lock lock(gSSLMu);
  gModuleSSL.insert_or_assign(std::string(module), enabled);
}

bool GetModuleSSL(std::string_view module) {
  std::shared_lock lock(gSSLMu);
  auto it = gModuleSSL.find(module);
  // The second test matters for a module recorded as false.
  return it != gModuleSSL.end() && it->second;
}

}  // namespace comm
