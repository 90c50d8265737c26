/*
 * Builds the answers that handlers return and opens the files some of them send. Each factory
 * starts from a default response (status 200, empty in-memory body) and, for another sort of body,
 * sets the kind that says which body field counts. An open file owns its descriptor and is shared
 * by pointer, so the descriptor stays open until its last holder lets go.
 */
#include "platform/http/response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/brotli/brotli.h"

namespace platform::http {

std::shared_ptr<OpenFile> OpenFile::Open(const std::string& path, int* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (err) *err = errno;
    return nullptr;
  }
  return FromFd(fd, err);
}

// Owns fd from the call on: it is closed here when fstat fails, so the caller must not close it in
// either case.
std::shared_ptr<OpenFile> OpenFile::FromFd(int fd, int* err) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved before close, which may overwrite it.
    if (err) *err = errno;
    ::close(fd);
    return nullptr;
  }
  std::shared_ptr<OpenFile> f(new OpenFile());
  f->fd_ = fd;
  f->dir_ = S_ISDIR(st.st_mode);
  // Only a regular file reports its length; a folder, pipe or device gets 0.
  f->size_ = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  f->mtime_ = static_cast<int64_t>(st.st_mtim.tv_sec);
  return f;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string OpenFile::ReadAt(uint64_t offset, std::size_t n) const {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // pread leaves the descriptor's own position alone, so holders of a shared file don't disturb
    // each other. A short read goes round again; end of file or an error keeps what was read so
    // far.
    ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

Response Response::Text(int status, std::string body, std::string_view contentType) {
  Response r;
  r.status_ = status;
  r.body_ = std::move(body);
  r.headers_.Set("Content-Type", contentType);
  return r;
}

Response Response::Json(std::string body, int status) { return Text(status, std::move(body), "application/json"); }

Response Response::Bytes(int status, std::string_view contentType, std::string body) {
  return Text(status, std::move(body), contentType);
}

Response Response::View(int status, std::string_view contentType, std::string_view bytes) {
  Response r = Text(status, std::string(), contentType);
  r.kind_ = Kind::kView;
  r.view_ = bytes;
  return r;
}

Response Response::Empty(int status) {
  Response r;
  r.status_ = status;
  return r;
}

Response Response::Error(int status, std::string_view text) {
  Response r = Text(status, std::string(text) + "\n");
  r.headers_.Set("X-Content-Type-Options", "nosniff");
  return r;
}

Response Response::Redirect(int status, std::string_view location) {
  Response r;
  r.status_ = status;
  r.headers_.Set("Location", location);
  return r;
}

Response Response::File(int status, std::shared_ptr<const OpenFile> file, uint64_t offset, uint64_t length) {
  Response r;
  r.status_ = status;
  r.kind_ = Kind::kFile;
  r.file_ = std::move(file);
  r.fileOffset_ = offset;
  r.fileLength_ = length;
  return r;
}

Response Response::Stream(int status, std::string_view contentType, StreamStart start) {
  Response r;
  r.status_ = status;
  r.kind_ = Kind::kStream;
  r.stream_ = std::move(start);
  if (!contentType.empty()) r.headers_.Set("Content-Type", contentType);
  return r;
}

Response Response::Pass() {
  Response r;
  r.kind_ = Kind::kPass;
  return r;
}

bool Response::CompressBody(int quality) {
  if (kind_ != Kind::kBuffer) return false;
  auto packed = platform::brotli::Compress(body_, quality);
  // Body and header change only after compression has succeeded, so they can't disagree.
  if (!packed) return false;
  body_ = std::move(*packed);
  headers_.Set("Content-Encoding", "br");
  return true;
}

Response& Response::SetCookie(const Cookie& c) {
  std::string v = FormatSetCookie(c);
  // Added rather than set, since one response may carry several cookies. A cookie that formats to
  // nothing is left out.
  if (!v.empty()) headers_.Add("Set-Cookie", v);
  return *this;
}

}  // namespace platform::http
