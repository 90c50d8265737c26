// HTTP/1.1 on the wire for test clients and load generators: requests written
// as bytes, and a response parser fed with whatever bytes arrive. Status,
// header names and values and the body are kept exactly as sent; nothing is
// decoded (no content coding is undone), chunked framing excepted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;

  // The first header of that name (letter case aside); empty when absent.
  std::string_view Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// A request with a body (an empty body still carries Content-Length: 0 on
// POST), kept alive.
std::string HttpRequestBytes(std::string_view method, std::string_view path, std::string_view host,
                             std::string_view contentType, std::string_view body);

class HttpReplyParser {
 public:
  // For the answer to a HEAD request, which has no body.
  explicit HttpReplyParser(bool head = false) : head_(head) {}
  // Takes bytes; how many were used (the rest belong to the next reply).
  std::size_t Feed(const char* data, std::size_t n);
  // The peer closed the connection: a reply without length ends here.
  void End();
  bool Done() const { return state_ == State::kDone; }
  const std::string& Error() const { return error_; }
  // Whether the server will close the connection after this reply.
  bool Closes() const { return closes_; }
  HttpReply Take() { return std::move(reply_); }

 private:
  enum class State { kHead, kBody, kChunkSize, kChunkData, kChunkTrailer, kToEnd, kDone, kFailed };
  bool ParseHead();
  bool Fail(std::string why);

  bool head_ = false;
  State state_ = State::kHead;
  std::string buf_;
  std::size_t need_ = 0;
  bool closes_ = false;
  HttpReply reply_;
  std::string error_;
};

}  // namespace e2e
