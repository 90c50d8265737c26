// One HTTP request as a handler sees it: the request line, headers, the
// socket peer, path parameters of the matched route and the body (in
// memory, or in a temporary file / multipart form for upload routes).
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/headers.h"
#include "platform/http/multipart.h"
#include "platform/http/parse.h"

namespace platform::http {

class Request {
 public:
  Request() = default;
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& Method() const { return method_; }
  bool IsHead() const { return method_ == "HEAD"; }
  // The request-target as sent ("/a/b?x=1").
  const std::string& Target() const { return target_; }
  // The target without its query, not decoded.
  const std::string& Path() const { return path_; }
  const std::string& RawQuery() const { return rawQuery_; }
  // Decoded query pairs in order; the first value of a key; "" when absent.
  const Pairs& QueryPairs() const;
  std::string_view Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;

  const Headers& AllHeaders() const { return headers_; }
  std::string_view Header(std::string_view name) const { return headers_.Get(name); }
  // The first cookie of that name, "" when absent.
  std::string_view Cookie(std::string_view name) const;

  // The socket peer: its IP address as text ("127.0.0.1", "::1"; an IPv4
  // client of a dual-stack listener in plain IPv4 form) and port.
  const std::string& RemoteIP() const { return remoteIP_; }
  uint16_t RemotePort() const { return remotePort_; }
  bool Tls() const { return tls_; }

  // A path parameter of the matched route (":id" gives Param("id"); the
  // trailing wildcard gives Param("*")); "" when absent.
  std::string_view Param(std::string_view name) const;
  const Pairs& Params() const { return params_; }

  // The body when it was read into memory.
  const std::string& Body() const { return body_; }
  // The temporary file holding the body on upload routes ("" otherwise).
  const std::string& BodyFile() const { return bodyFile_; }
  uint64_t BodySize() const { return bodySize_; }
  // True when temporary files go with the request (its body file, or the
  // file parts of its form), which the destructor removes.
  bool HoldsFiles() const { return !bodyFile_.empty() || !form_.files.empty(); }

  // The multipart form: streamed to disk while it arrived on upload routes,
  // else parsed from the in-memory body on first use (file parts still go
  // to temporary files). The error text says why a body is not a form.
  std::expected<const Form*, std::string> MultipartForm();
  // Moves the form out; its files then belong to the caller.
  Form TakeForm();

  // Values that middleware leaves for later steps (a session's user id).
  void SetLocal(const std::string& key, std::any value);
  const std::any* Local(std::string_view key) const;
  template <class T>
  T LocalOr(std::string_view key, T fallback) const {
    const std::any* v = Local(key);
    if (const T* p = v ? std::any_cast<T>(v) : nullptr) return *p;
    return fallback;
  }

  // Set by the server, and by tests that call handlers directly.
  void SetRequestLine(std::string_view method, std::string_view target);
  Headers& MutableHeaders() { return headers_; }
  void SetPeer(std::string_view ip, uint16_t port, bool tls);
  void SetBody(std::string body);
  // Takes body's bytes as the body and hands back the previous body's
  // buffer, emptied, for the next body to be read into.
  void SwapBody(std::string& body);
  void SetBodyFile(std::string path, uint64_t size);
  void SetForm(Form form, std::string error);
  void SetSpoolDir(std::string_view dir) { spoolDir_.assign(dir); }
  const std::string& SpoolDir() const { return spoolDir_; }
  void SetParams(Pairs params) { params_ = std::move(params); }

  // Empties the request for the next one on the same connection, keeping
  // the buffers of its strings and lists (small ones only). Only for a
  // request that nothing else holds and that holds no files.
  void Recycle();

 private:
  std::string method_, target_, path_, rawQuery_;
  mutable std::unique_ptr<Pairs> query_;
  Headers headers_;
  mutable std::unique_ptr<Pairs> cookies_;
  std::string remoteIP_;
  uint16_t remotePort_ = 0;
  bool tls_ = false;
  Pairs params_;
  std::string body_;
  std::string bodyFile_;
  uint64_t bodySize_ = 0;
  std::string spoolDir_;
  bool formParsed_ = false;
  Form form_;
  std::string formError_;
  std::vector<std::pair<std::string, std::any>> locals_;
};

// Empties s, keeping its buffer only when it is small enough for an idle
// connection to hold between requests (a body of a few kilobytes; bigger
// ones are rare).
void EmptyKeepingSmall(std::string& s);

}  // namespace platform::http
