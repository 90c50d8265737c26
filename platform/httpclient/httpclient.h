// An HTTP client over libcurl: GET/POST with JSON or form bodies, extra
// headers, time-outs, TLS with verification on by default, and downloads
// to a file with progress and a size limit.
//
//   auto r = httpclient::PostJson(url, body, {httpclient::BearerAuth(key)}, {.timeout = 10s});
//   if (!r) log(r.error().message);          // no answer at all
//   else if (r->status != 200) ...           // any status is an answer, not an error
//
// Every call is synchronous and thread-safe. All calls share one pool of
// handles, so keep-alive connections, TLS sessions and DNS answers are
// reused: at most 100 idle connections (20 per host), each closed after
// 90 s without use.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Options {
  // The whole exchange, body included; 0 = no limit.
  std::chrono::milliseconds timeout{0};
  // Only the connection (TCP and TLS handshake); 0 = the overall limit alone.
  std::chrono::milliseconds connectTimeout{0};
  // PEM file of the certificate authorities to trust instead of the system's.
  std::string caFile{};
  // Check the server's certificate and name. Leave on outside tests of
  // broken set-ups: off means anyone on the path can read and change traffic.
  bool verifyTls = true;
  // Refuse plain http, for the request and for every redirect.
  bool httpsOnly = false;
  int maxRedirects = 10;  // 0 = answer redirects as they are
  // Use http_proxy/https_proxy/no_proxy from the environment (loopback
  // addresses always go direct).
  bool proxyFromEnv = true;
  // Answer bytes kept in memory; the rest is not read (Response::truncated).
  std::size_t maxBody = 16 * 1024 * 1024;
};

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};
  Options options{};
};

struct Response {
  int status = 0;
  std::string reason{};  // as the status line gave it ("" over HTTP/2)
  Headers headers{};     // of the final answer, after redirects
  std::string body{};
  bool truncated = false;  // the body was longer than Options::maxBody

  // The first header of that name (any letter case); "" when absent.
  std::string_view Header(std::string_view name) const;
  // "404 Not Found": the reason as sent, else the standard phrase.
  std::string StatusLine() const;
};

enum class ErrorKind {
  kBadRequest,  // unusable URL, scheme or header
  kConnect,     // name not resolved, connection refused
  kTimeout,
  kTls,         // handshake or certificate check failed
  kTooLarge,    // a download over its size limit
  kFile,        // the download's file could not be written
  kTransfer,    // anything else on the way
};

struct Error {
  ErrorKind kind = ErrorKind::kTransfer;
  // Names at most the host, never the URL's path, query or user (they may
  // carry secrets).
  std::string message{};
};

template <class T>
using Result = std::expected<T, Error>;

Result<Response> Do(const Request& req);
Result<Response> Get(std::string url, Headers headers = {}, Options opts = {});
// Content-Type application/json unless the headers name one.
Result<Response> PostJson(std::string url, std::string json, Headers headers = {}, Options opts = {});
// An application/x-www-form-urlencoded body of the fields, in their order.
Result<Response> PostForm(std::string url, const Headers& fields, Headers headers = {}, Options opts = {});

// received: body bytes written so far; total: the announced length, or -1.
using Progress = std::function<void(uint64_t received, int64_t total)>;

struct DownloadOptions {
  uint64_t maxBytes = 0;  // 0 = no limit; more ends the transfer with kTooLarge
  Progress progress{};      // after every chunk written
  unsigned mode = 0666;   // of a created file, before the umask
};

// Sends req and streams a 2xx answer's body into path, which is created or
// truncated first. Any other status comes back with its body in memory and
// the file left empty. After an error the partial file stays for the
// caller to remove.
Result<Response> Download(const Request& req, const std::string& path, const DownloadOptions& dl = {});

// {"Authorization", "Bearer <token>"}
std::pair<std::string, std::string> BearerAuth(std::string_view token);
// a=1&b=x+y: each name and value percent-encoded, blanks as "+".
std::string FormEncode(const Headers& fields);
// The standard reason phrase of a status code ("" when unknown).
std::string_view StatusText(int code);

}  // namespace platform::httpclient
