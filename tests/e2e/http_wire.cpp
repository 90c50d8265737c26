/*
 * Builds HTTP/1.1 request bytes and parses replies incrementally from pieces of any size. Feed
 * appends input to buf_ and runs a state machine: ParseHead consumes the head and picks how the
 * body is delimited, then the body states move bytes from buf_ into reply_ until kDone. A reply
 * without a length finishes only through End, when the peer closes. After kDone or kFailed a
 * parser takes no more bytes, so each reply needs a parser in its initial state.
 */
#include "tests/e2e/http_wire.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace e2e {
namespace {

// The casts matter: tolower on a negative char is undefined behaviour.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Walks a comma-separated header value: in "keep-alive, Close" the second piece trims to "Close"
// and matches "close". Whole items are compared, so "closed" does not match.
bool ContainsToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (SameName(Trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// The view points into headers and is valid only while this reply keeps them unchanged.
std::string_view HttpReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  return {};
}

bool HttpReply::Has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return SameName(h.first, name); });
}

std::string HttpRequestBytes(std::string_view method, std::string_view path, std::string_view host,
                             std::string_view contentType, std::string_view body) {
  std::string r;
  r.reserve(160 + body.size());
  r.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
  if (!contentType.empty()) r.append("Content-Type: ").append(contentType).append("\r\n");
  if (method != "GET" && method != "HEAD") r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  r.append("\r\n").append(body);
  return r;
}

// Returns false so that ParseHead can fail and return in one statement.
bool HttpReplyParser::Fail(std::string why) {
  error_ = std::move(why);
  state_ = State::kFailed;
  return false;
}

// False means either that the blank line has not arrived yet or that the head is malformed; state_
// tells the two apart. Nothing is consumed until the whole head is in buf_.
bool HttpReplyParser::ParseHead() {
  std::size_t end = buf_.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string_view head(buf_.data(), end);
  std::size_t lineEnd = head.find("\r\n");
  std::string_view status = head.substr(0, lineEnd);
  // Twelve characters is the shortest usable line: in "HTTP/1.1 200" the code occupies offsets 9
  // to 11.
  if (status.size() < 12 || !status.starts_with("HTTP/1.")) return Fail("bad status line");
  int code = 0;
  if (std::from_chars(status.data() + 9, status.data() + 12, code).ec != std::errc()) return Fail("bad status code");
  reply_.status = code;
  bool http10 = status.starts_with("HTTP/1.0");
  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    std::size_t nl = rest.find("\r\n");
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail("bad header line");
    reply_.headers.emplace_back(std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
  }
  // Erased only now because head, status and the header lines are views into buf_; the headers
  // were copied into reply_ first.
  buf_.erase(0, end + 4);
  std::string_view conn = reply_.Header("Connection");
  closes_ = ContainsToken(conn, "close") || (http10 && !ContainsToken(conn, "keep-alive"));
  // These replies end at the blank line whatever their headers say, so a HEAD answer with a
  // Content-Length does not wait for a body. Otherwise chunked framing is tested before
  // Content-Length and wins when both are present.
  bool noBody = head_ || code / 100 == 1 || code == 204 || code == 304;
  if (noBody) {
    state_ = State::kDone;
  } else if (ContainsToken(reply_.Header("Transfer-Encoding"), "chunked")) {
    state_ = State::kChunkSize;
  } else if (reply_.Has("Content-Length")) {
    std::string_view cl = reply_.Header("Content-Length");
    if (std::from_chars(cl.data(), cl.data() + cl.size(), need_).ec != std::errc()) return Fail("bad Content-Length");
    state_ = need_ == 0 ? State::kDone : State::kBody;
  } else {
    state_ = State::kToEnd;
    closes_ = true;
  }
  return true;
}

std::size_t HttpReplyParser::Feed(const char* data, std::size_t n) {
  if (state_ == State::kDone || state_ == State::kFailed) return 0;
  buf_.append(data, n);
  // Another round runs only when a step has moved on and the bytes already held may be enough for
  // the next one, so a single call can take in a head and several chunks.
  for (bool progress = true; progress;) {
    progress = false;
    switch (state_) {
      case State::kHead:
        progress = ParseHead();
        break;
      case State::kBody: {
        std::size_t take = std::min(need_, buf_.size());
        reply_.body.append(buf_, 0, take);
        buf_.erase(0, take);
        need_ -= take;
        if (need_ == 0) state_ = State::kDone;
        break;
      }
      case State::kChunkSize: {
        std::size_t nl = buf_.find("\r\n");
        if (nl == std::string::npos) break;
        std::size_t size = 0;
        std::string_view line(buf_.data(), nl);
        // Drops a chunk extension: "1a;x=1" leaves "1a", hexadecimal for 26 bytes.
        line = line.substr(0, line.find(';'));
        if (std::from_chars(line.data(), line.data() + line.size(), size, 16).ec != std::errc()) {
          Fail("bad chunk size");
          break;
        }
        buf_.erase(0, nl + 2);
        need_ = size;
        state_ = size == 0 ? State::kChunkTrailer : State::kChunkData;
        progress = true;
        break;
      }
      case State::kChunkData:
        // Waits for the chunk and its closing CRLF together: a size of 5 needs 7 bytes, of which 5
        // go to the body.
        if (buf_.size() < need_ + 2) break;
        reply_.body.append(buf_, 0, need_);
        buf_.erase(0, need_ + 2);
        state_ = State::kChunkSize;
        progress = true;
        break;
      case State::kChunkTrailer: {
        std::size_t nl = buf_.find("\r\n");
        if (nl == std::string::npos) break;
        // Trailer lines are discarded; an empty line, found at position 0, ends the reply.
        buf_.erase(0, nl + 2);
        if (nl == 0) state_ = State::kDone;
        progress = true;
        break;
      }
      case State::kToEnd:
        reply_.body += buf_;
        buf_.clear();
        break;
      default:
        break;
    }
  }
  // Bytes past the end are reported as unused: if 40 bytes come in and the reply ends after 10,
  // the result is 10. They are also dropped from buf_, so the caller must pass them on to the
  // parser of the next reply.
  std::size_t left = state_ == State::kDone ? std::min(buf_.size(), n) : 0;
  if (state_ == State::kDone) buf_.clear();
  return n - left;
}

// Closing is a proper end only for a body without a length; in any other unfinished state, even
// before the first byte, it is an error.
void HttpReplyParser::End() {
  if (state_ == State::kToEnd) {
    state_ = State::kDone;
  } else if (state_ != State::kDone && state_ != State::kFailed) {
    Fail("connection closed before the reply was complete");
  }
}

}  // namespace e2e
