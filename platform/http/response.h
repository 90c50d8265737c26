// What a handler answers: a status, headers and one of five bodies —
// bytes in memory, bytes that live as long as the program (compiled-in
// files, sent without a copy), a slice of an open file (sent from disk by
// the I/O threads), a stream produced while it is sent, or "pass" (let the
// next matching route answer).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/headers.h"
#include "platform/http/parse.h"

namespace platform::http {

// An open regular file (or folder) with the size and modification time it
// had when opened. Shared by the response that sends it.
class OpenFile {
 public:
  // nullptr when it cannot be opened; *err gets errno.
  static std::shared_ptr<OpenFile> Open(const std::string& path, int* err = nullptr);
  // Takes ownership of an open descriptor.
  static std::shared_ptr<OpenFile> FromFd(int fd, int* err = nullptr);
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int Fd() const { return fd_; }
  uint64_t Size() const { return size_; }
  int64_t ModTime() const { return mtime_; }  // Unix seconds
  bool IsDir() const { return dir_; }
  // Up to n bytes from offset ("" on error).
  std::string ReadAt(uint64_t offset, std::size_t n) const;

 private:
  OpenFile() = default;
  int fd_ = -1;
  uint64_t size_ = 0;
  int64_t mtime_ = 0;
  bool dir_ = false;
};

// The sending side of a streamed body. Thread-safe; every call may come
// from any thread except the I/O threads. The status line and headers go
// out with the first chunk (or at Close), and every chunk is sent as soon
// as the connection can take it.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Queues one chunk, waiting while the queue to the connection is full.
  // False once the client has gone or the stream has ended.
  virtual bool Write(std::string chunk) = 0;
  // Queues one chunk without waiting; false (and the chunk is dropped)
  // when the queue is full, the client has gone or the stream has ended.
  virtual bool TryWrite(std::string chunk) = 0;
  // Ends the body normally once the queued chunks are out.
  virtual void Close() = 0;
  // Breaks the connection without ending the body, so the client sees an
  // incomplete transfer (a producer that failed half-way).
  virtual void Abort() = 0;
  // True once the client has gone or the stream has ended.
  virtual bool Done() const = 0;
  // Runs fn once when the stream ends for any reason (the client went away,
  // Close, Abort, server stop); at once when it already has.
  virtual void OnDone(std::function<void()> fn) = 0;
};

// Called on the worker pool once the stream may be written.
using StreamStart = std::function<void(std::shared_ptr<StreamWriter>)>;

class Response {
 public:
  enum class Kind { kBuffer, kView, kFile, kStream, kPass };

  Response() = default;  // 200, no body

  static Response Text(int status, std::string body, std::string_view contentType = "text/plain; charset=utf-8");
  // An already encoded JSON body, "application/json".
  static Response Json(std::string body, int status = 200);
  static Response Bytes(int status, std::string_view contentType, std::string body);
  // Bytes that outlive every response (static storage), sent as they are.
  static Response View(int status, std::string_view contentType, std::string_view bytes);
  // Only a status (and whatever headers are added).
  static Response Empty(int status);
  // The plain error form: "text/plain; charset=utf-8", nosniff, text + "\n".
  static Response Error(int status, std::string_view text);
  static Response Redirect(int status, std::string_view location);
  // bytes [offset, offset+length) of the file; Content-Length is set from length.
  static Response File(int status, std::shared_ptr<const OpenFile> file, uint64_t offset, uint64_t length);
  // A chunked body produced by start (see StreamWriter).
  static Response Stream(int status, std::string_view contentType, StreamStart start);
  // Not answered here: the router goes on to the next matching route.
  static Response Pass();

  int Status() const { return status_; }
  Response& SetStatus(int status) {
    status_ = status;
    return *this;
  }
  Kind GetKind() const { return kind_; }
  bool IsPass() const { return kind_ == Kind::kPass; }

  Response& SetHeader(std::string name, std::string_view value) {
    headers_.Set(std::move(name), value);
    return *this;
  }
  Response& AddHeader(std::string name, std::string_view value) {
    headers_.Add(std::move(name), value);
    return *this;
  }
  std::string_view Header(std::string_view name) const { return headers_.Get(name); }
  const Headers& AllHeaders() const { return headers_; }
  Headers& MutableHeaders() { return headers_; }
  Response& SetCookie(const Cookie& c);

  const std::string& Body() const { return body_; }
  std::string& MutableBody() { return body_; }
  // Compresses the in-memory body with Brotli and marks it
  // "Content-Encoding: br". False, with the body unchanged, when it fails.
  bool CompressBody(int quality = 4);
  Response& SetBody(std::string body) {
    body_ = std::move(body);
    return *this;
  }

  std::string_view ViewBody() const { return view_; }
  const std::shared_ptr<const OpenFile>& FileSource() const { return file_; }
  uint64_t FileOffset() const { return fileOffset_; }
  uint64_t FileLength() const { return fileLength_; }
  const StreamStart& StreamSource() const { return stream_; }

 private:
  int status_ = 200;
  Kind kind_ = Kind::kBuffer;
  Headers headers_;
  std::string body_;
  std::string_view view_;
  std::shared_ptr<const OpenFile> file_;
  uint64_t fileOffset_ = 0;
  uint64_t fileLength_ = 0;
  StreamStart stream_;
};

}  // namespace platform::http
