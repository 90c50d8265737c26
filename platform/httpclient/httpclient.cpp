/*
 * Runs blocking HTTP and HTTPS requests over libcurl, gathering the answer in memory or streaming
 * it to a file. The request functions end in Perform, which derives a host key from the URL,
 * leases a handle from a process-wide pool under that key, sets its options afresh and runs it.
 * Meanwhile OnHeader and OnBody fill a Transfer on Perform's stack and note there why they stopped
 * a transfer; Perform reads those notes before libcurl's own result code. Failures come back as
 * Error values, while an exception from a progress callback is rethrown to the caller.
 */
#include "platform/httpclient/httpclient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/base/ascii.h"
#include "platform/base/text.h"

namespace platform::httpclient {

namespace {

using Clock = std::chrono::steady_clock;

// Both limits count idle handles only. Leased ones are outside the pool, so more requests than
// this can run at once.
constexpr std::size_t kMaxIdle = 100;
constexpr std::size_t kMaxIdlePerHost = 20;
// Also given to libcurl as the age limit for reusing a connection, so the pool and libcurl agree
// on when an idle one is too old.
constexpr auto kIdleLife = std::chrono::seconds(90);
constexpr long kDownloadBuffer = 32 * 1024;

// The process-wide handle pool. libcurl cannot share one connection cache
// between threads, so each pooled easy handle keeps its own single
// connection and the pool hands a caller a handle that last spoke to the
// same host. DNS answers and TLS sessions are shared by all handles.
class Pool {
 public:
  static Pool& Get() {
    // Never destroyed: requests may still run on other threads at exit.
    static Pool* pool = new Pool();
    return *pool;
  }

  CURLSH* Share() const { return share_; }

  // Prefers an idle handle with the same key, then the oldest idle handle of another host, then a
  // new one. Returns null only if libcurl cannot create a handle. The caller owns the handle until
  // it passes it to Release.
  CURL* Acquire(const std::string& key) {
    // Expired handles are gathered under the lock but cleaned up after it, since closing
    // connections can take time and would hold up other threads.
    std::vector<CURL*> expired;
    CURL* h = nullptr;
    {
      std::lock_guard lock(mu_);
      auto now = Clock::now();
      // Looking at the front alone is enough: Release appends with the current time under the same
      // lock, so idle_ stays sorted by age.
      while (!idle_.empty() && now - idle_.front().since > kIdleLife) {
        expired.push_back(idle_.front().handle);
        idle_.pop_front();
      }
      // Searches from the newest end, as the most recently used connection is the likeliest to be
      // still open.
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key == key) {
          h = it->handle;
          // A reverse iterator's base() is one element past the one it refers to, so it is
          // advanced first: next(it).base() names exactly the element found.
          idle_.erase(std::next(it).base());
          break;
        }
      }
      // A handle of another host: its old connection is dropped on use.
      if (!h && !idle_.empty()) {
        h = idle_.front().handle;
        idle_.pop_front();
      }
    }
    for (CURL* e : expired) curl_easy_cleanup(e);
    return h ? h : curl_easy_init();
  }

  // Takes back a handle and evicts at most one other to make room. If the host already has 20 idle
  // handles, its own oldest goes; otherwise, with 100 idle in total, the oldest of any host goes.
  // One out for one in keeps both limits unbroken.
  void Release(CURL* h, const std::string& key) {
    CURL* evict = nullptr;
    {
      std::lock_guard lock(mu_);
      std::size_t sameHost = 0;
      auto oldestSame = idle_.end();
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        // The count is zero only at the first match, so oldestSame stays on the host's oldest
        // entry while the count goes on.
        if (it->key == key && sameHost++ == 0) oldestSame = it;
      }
      if (sameHost >= kMaxIdlePerHost) {
        evict = oldestSame->handle;
        idle_.erase(oldestSame);
      } else if (idle_.size() >= kMaxIdle) {
        evict = idle_.front().handle;
        idle_.pop_front();
      }
      idle_.push_back({h, key, Clock::now()});
    }
    if (evict) curl_easy_cleanup(evict);
  }

 private:
  // Runs once, under the thread-safe initialisation of the static in Get, and so before the first
  // easy handle exists. The share is fully set up here because libcurl refuses to change one that
  // handles are using.
  Pool() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  // One mutex per kind of shared data, so a DNS lookup does not wait for a TLS session lookup. The
  // access mode is ignored: readers lock exclusively too. The modulo keeps the index inside
  // locks_.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Pool*>(self)->locks_[data % CURL_LOCK_DATA_LAST].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Pool*>(self)->locks_[data % CURL_LOCK_DATA_LAST].unlock();
  }

  struct Idle {
    CURL* handle;
    std::string key;
    Clock::time_point since;
  };
  // Guards idle_ only; the data in share_ is guarded by locks_.
  std::mutex mu_;
  std::deque<Idle> idle_;  // oldest first
  CURLSH* share_ = nullptr;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
};

// A pooled handle for the length of one request.
class Lease {
 public:
  explicit Lease(std::string key) : key_(std::move(key)), h_(Pool::Get().Acquire(key_)) {}
  // Runs on every way out of Perform, including errors and rethrown exceptions, so the handle
  // always returns to the pool. The reset must come before Release: afterwards another thread may
  // already be using the handle.
  ~Lease() {
    if (!h_) return;
    // Forget this call's options and callback pointers; the connection,
    // TLS session and share stay with the handle.
    curl_easy_reset(h_);
    Pool::Get().Release(h_, key_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  CURL* get() const { return h_; }

 private:
  // Must stay declared before h_, whose initialiser reads it.
  std::string key_;
  CURL* h_;
};

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

Error Fail(ErrorKind kind, std::string msg) { return Error{kind, std::move(msg)}; }

// Accepts a non-empty run of visible ASCII without separators, as HTTP requires of method and
// field names. Control characters, spaces, DEL and bytes above 0x7f fail the range test, so strchr
// never sees a NUL, which it would match.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  }
  return true;
}

// "scheme://host:port" of an absolute http(s) URL: the pool's key.
Result<std::string> HostKey(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::unexpected(Fail(ErrorKind::kBadRequest, "malformed URL"));
  }
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return std::unexpected(Fail(ErrorKind::kBadRequest, "malformed URL"));
  }
  // Copied so that libcurl's string can be freed before any of the returns below.
  std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") return std::unexpected(Fail(ErrorKind::kBadRequest, "unsupported URL scheme " + s));
  std::string key = s;
  for (auto [part, flags] : {std::pair{CURLUPART_HOST, 0u}, {CURLUPART_PORT, CURLU_DEFAULT_PORT}}) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, flags) != CURLUE_OK) {
      return std::unexpected(Fail(ErrorKind::kBadRequest, "malformed URL"));
    }
    key += (part == CURLUPART_HOST ? "://" : ":") + std::string(v);
    curl_free(v);
  }
  return key;
}

// What one transfer collects from libcurl's callbacks.
struct Transfer {
  CURL* h = nullptr;
  Response resp;
  std::size_t maxBody = 0;
  // Downloads only.
  int fd = -1;
  // Null for an in-memory request; OnBody uses this to tell the two kinds apart.
  const DownloadOptions* dl = nullptr;
  uint64_t written = 0;
  // Set once per transfer, when the first body bytes arrive; decided records that the choice was
  // made.
  bool toFile = false;
  bool decided = false;
  // Why a callback ended the transfer.
  bool bodyFull = false;
  std::optional<Error> abort;
  std::exception_ptr thrown;
};

// Called by libcurl with one complete header line at a time, not NUL-terminated. Returning any
// other count than the one received would abort the transfer. Repeated fields are kept as separate
// entries in order of arrival; lines without a colon, such as the blank one at the end, are
// skipped.
size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect, a 100 Continue or a proxy's CONNECT):
    // only the last one counts.
    t->resp.headers.clear();
    t->resp.reason.clear();
    // "HTTP/1.1 404 Not Found" loses its version at the first space, and what follows the next
    // space, "Not Found", is the reason. HTTP/2 sends none, so reason stays empty and StatusLine
    // falls back on StatusText.
    std::string_view rest = base::Trim(line, base::kASCIISpace);
    std::size_t sp = rest.find(' ');
    if (sp != std::string_view::npos) {
      rest = rest.substr(sp + 1);
      std::size_t sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) t->resp.reason = std::string(base::Trim(rest.substr(sp2 + 1), base::kASCIISpace));
    }
    return size * n;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(base::Trim(line.substr(colon + 1), base::kASCIISpace)));
  }
  return size * n;
}

// Sends body bytes to memory or to the file. Each early return first notes its cause in the
// Transfer, because libcurl reports them all to Perform as the same write error.
size_t OnBody(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t len = size * n;
  if (t->dl && !t->decided) {
    long code = 0;
    curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &code);
    // Only a 2xx body goes to the file. An error page is kept in resp.body under maxBody, where
    // the caller can read it.
    t->toFile = code >= 200 && code < 300;
    t->decided = true;
  }
  if (!t->toFile) {
    // The min keeps the unsigned subtraction from wrapping. With maxBody 10 and 8 bytes held, room
    // is 2: a chunk of 5 adds 2 bytes and stops the transfer, while a chunk of exactly 2 fits and
    // does not count as truncated.
    std::size_t room = t->maxBody - std::min(t->maxBody, t->resp.body.size());
    t->resp.body.append(data, std::min(room, len));
    if (len > room) {
      t->bodyFull = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  // Catches bodies whose length was not announced. Zero means no limit. The test precedes the
  // write, so the file never exceeds the limit: at 90 of 100 bytes, a chunk of 20 is dropped
  // whole.
  if (t->dl->maxBytes && t->written + len > t->dl->maxBytes) {
    t->abort = Fail(ErrorKind::kTooLarge, "download exceeds the limit of " + std::to_string(t->dl->maxBytes) + " bytes");
    return CURL_WRITEFUNC_ERROR;
  }
  // write may take only part of the chunk or be interrupted by a signal, so it is repeated until
  // all is stored. A return of 0 sets no errno and is reported as a full disk.
  for (std::size_t off = 0; off < len;) {
    ssize_t w = ::write(t->fd, data + off, len - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      t->abort = Fail(ErrorKind::kFile, std::string("write: ") + std::strerror(w < 0 ? errno : ENOSPC));
      return CURL_WRITEFUNC_ERROR;
    }
    off += static_cast<std::size_t>(w);
  }
  t->written += len;
  if (t->dl->progress) {
    // Stays -1 when the server announced no length, so progress callbacks must expect a negative
    // total.
    curl_off_t total = -1;
    curl_easy_getinfo(t->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    try {
      t->dl->progress(t->written, total);
    } catch (...) {
      // Exceptions must not cross libcurl's C frames; rethrown after it returns.
      t->thrown = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return len;
}

// Sorts libcurl's codes into the caller's error kinds. A timeout while connecting is kTimeout, not
// kConnect, since libcurl has one code for both; codes not listed, such as too many redirects,
// become kTransfer.
ErrorKind KindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return ErrorKind::kBadRequest;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ErrorKind::kTls;
    case CURLE_FILESIZE_EXCEEDED:
      return ErrorKind::kTooLarge;
    default:
      return ErrorKind::kTransfer;
  }
}

// Loopback never goes through a proxy; whatever no_proxy names neither.
std::string NoProxyList() {
  std::string list = "localhost,127.0.0.0/8,::1";
  // The first variable that is set and not empty wins; the two are not merged.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) return std::string(v) + "," + list;
  }
  return list;
}

// Carries out one request and blocks until it ends. With dl null, fd is never used; otherwise fd
// must be open for writing and stays owned by the caller. Any HTTP status, 404 included, is a
// success here: errors mean that no usable answer arrived.
Result<Response> Perform(const Request& req, int fd, const DownloadOptions* dl) {
  auto key = HostKey(req.url);
  if (!key) return std::unexpected(key.error());

  // Declared before the lease and so destroyed after it: libcurl keeps only a pointer to this
  // list, which must live until the handle is reset.
  std::unique_ptr<curl_slist, SlistFree> hdrs;
  auto add = [&](const std::string& line) { hdrs.reset(curl_slist_append(hdrs.release(), line.c_str())); };
  for (const auto& [name, value] : req.headers) {
    // A CR or LF in a value would start a new header line, and a NUL would cut the line short at
    // c_str().
    if (!IsToken(name) || value.find_first_of("\r\n", 0) != std::string::npos || value.find('\0') != std::string::npos) {
      return std::unexpected(Fail(ErrorKind::kBadRequest, "invalid header field " + name));
    }
    // "Name;" is libcurl's way to send a header with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // Send bodies at once rather than waiting for a 100 Continue.
  add("Expect:");

  const Options& o = req.options;
  Lease lease(*key);
  CURL* h = lease.get();
  if (!h) return std::unexpected(Fail(ErrorKind::kTransfer, "cannot create a transfer handle"));

  Transfer t;
  t.h = h;
  t.maxBody = o.maxBody;
  t.fd = fd;
  t.dl = dl;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const char* protocols = o.httpsOnly ? "https" : "http,https";
  // Read from the environment once per process; later changes to the variables have no effect.
  static const std::string noProxy = NoProxyList();

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would not work with requests on
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_SHARE, Pool::Get().Share());
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleLife.count()));
  // With httpsOnly, an http URL fails as kBadRequest. The same list applies to redirects, so an
  // https answer cannot lead on to plain http.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // With maxRedirects 0 a 3xx answer is returned as it is.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, o.maxRedirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(o.maxRedirects));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, o.verifyTls ? 1L : 0L);
  // 2 is libcurl's value for requiring the certificate to match the host name.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, o.verifyTls ? 2L : 0L);
  if (!o.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o.caFile.c_str());
  if (o.proxyFromEnv) {
    curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (dl) {
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kDownloadBuffer);
    // Refuses an announced length over the limit before any byte arrives.
    if (dl->maxBytes) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(dl->maxBytes));
  }

  // HEAD needs NOBODY, as libcurl would otherwise wait for a body that never comes. A body given
  // with GET or HEAD is not sent.
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (!IsToken(req.method)) return std::unexpected(Fail(ErrorKind::kBadRequest, "invalid method"));
    // POST is left to libcurl's own POST mode, because a custom method would also be forced onto
    // the requests that follow a redirect.
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "POST" || !req.body.empty()) {
      // libcurl does not copy the body, so req must outlive the transfer. The explicit size lets
      // it contain NUL bytes, and makes an empty POST announce a length of 0.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }

  CURLcode rc = curl_easy_perform(h);
  // The callbacks' notes come before rc, which would show only a general write error for them.
  if (t.thrown) std::rethrow_exception(t.thrown);
  if (t.abort) return std::unexpected(*t.abort);
  // A body cut off at maxBody is not a failure: it is returned with truncated set.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.bodyFull)) {
    std::string msg = errbuf[0] ? std::string(base::Trim(errbuf, base::kASCIISpace)) : curl_easy_strerror(rc);
    if (rc == CURLE_FILESIZE_EXCEEDED && dl) {
      msg = "download exceeds the limit of " + std::to_string(dl->maxBytes) + " bytes";
    }
    return std::unexpected(Fail(KindOf(rc), std::move(msg)));
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  t.resp.status = static_cast<int>(code);
  t.resp.truncated = t.bodyFull;
  // The move is explicit because a member of a local is not moved implicitly on return.
  return std::move(t.resp);
}

// A Content-Type supplied by the caller wins, in whatever letter case it is written.
Headers WithContentType(Headers headers, std::string_view type) {
  for (const auto& [name, value] : headers) {
    if (base::EqualFoldASCII(name, "Content-Type")) return headers;
  }
  headers.emplace_back("Content-Type", std::string(type));
  return headers;
}

}  // namespace

// Returns the first match. The view points into this Response and must not outlive it; an absent
// header and an empty one look the same.
std::string_view Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (base::EqualFoldASCII(n, name)) return v;
  }
  return {};
}

// Gives "404 Not Found" even if the server sent no reason, and just the number for a code that
// StatusText does not know, such as "599".
std::string Response::StatusLine() const {
  std::string_view text = reason.empty() ? StatusText(status) : std::string_view(reason);
  return text.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(text);
}

Result<Response> Do(const Request& req) { return Perform(req, -1, nullptr); }

Result<Response> Get(std::string url, Headers headers, Options opts) {
  return Do(Request{"GET", std::move(url), std::move(headers), {}, std::move(opts)});
}

Result<Response> PostJson(std::string url, std::string json, Headers headers, Options opts) {
  return Do(Request{"POST", std::move(url), WithContentType(std::move(headers), "application/json"), std::move(json),
                    std::move(opts)});
}

Result<Response> PostForm(std::string url, const Headers& fields, Headers headers, Options opts) {
  return Do(Request{"POST", std::move(url),
                    WithContentType(std::move(headers), "application/x-www-form-urlencoded"), FormEncode(fields),
                    std::move(opts)});
}

// The file is created or emptied before the request starts, and is not removed on failure. As a
// non-2xx answer is no error and leaves the file empty, callers must check the status as well.
Result<Response> Download(const Request& req, const std::string& path, const DownloadOptions& dl) {
  // The mode applies only if the file is created here, and is reduced by the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(dl.mode));
  if (fd < 0) return std::unexpected(Fail(ErrorKind::kFile, "open " + path + ": " + std::strerror(errno)));
  Result<Response> r;
  try {
    r = Perform(req, fd, &dl);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Some file systems report a failed write only at close. An earlier error from Perform is kept
  // in preference to this one.
  if (::close(fd) != 0 && r) return std::unexpected(Fail(ErrorKind::kFile, "close " + path + ": " + std::strerror(errno)));
  return r;
}

std::pair<std::string, std::string> BearerAuth(std::string_view token) {
  return {"Authorization", "Bearer " + std::string(token)};
}

std::string FormEncode(const Headers& fields) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Encodes bytes, not characters: "a b&c" becomes "a+b%26c", and a two-byte UTF-8 letter becomes
  // two escapes. The unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7f.
  auto encode = [&](std::string_view s) {
    for (unsigned char c : s) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  for (const auto& [name, value] : fields) {
    // After the first field out holds at least its "=", so this test works even if that name and
    // value are empty.
    if (!out.empty()) out += '&';
    encode(name);
    out += '=';
    encode(value);
  }
  return out;
}

// Returns views of string literals, valid for the whole run. An unknown code gives an empty view,
// which StatusLine relies on.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace platform::httpclient
