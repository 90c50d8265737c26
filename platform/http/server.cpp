#include "platform/http/server.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <memory_resource>
#include <mutex>
#include <unordered_map>

#include "platform/base/text.h"
#include "platform/http/multipart.h"
#include "platform/io/io.h"
#include "platform/io/tcp.h"

namespace platform::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr std::size_t kChunk = 256 * 1024;     // disk-bound bodies and file reads
constexpr std::size_t kMemChunk = 16 * 1024;   // bodies kept in memory

// Header fields of a request and of its answer live in memory that the
// connection keeps and empties for each request, so they cost no heap
// block each. What does not fit (unusually many or long fields) comes from
// the heap and goes back when the next request begins.
using ArenaAlloc = std::pmr::polymorphic_allocator<char>;
using ArenaFields = bhttp::basic_fields<ArenaAlloc>;
constexpr std::size_t kArenaBytes = 4096;

// The Date header, formatted once per second per thread.
const std::string& DateNow() {
  thread_local int64_t sec = -1;
  thread_local std::string text;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (now != sec) {
    sec = now;
    text = FormatHttpDate(now);
  }
  return text;
}

// Headers that the server writes itself.
bool ServerOwned(std::string_view name) {
  return EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection");
}

bool BodyForbidden(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The body of a file answer: [offset, offset+length) of an open file, read
// in large pieces on the I/O thread.
struct FileSliceBody {
  struct value_type {
    std::shared_ptr<const OpenFile> file;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  static uint64_t size(const value_type& v) { return v.length; }

  class writer {
   public:
    using const_buffers_type = net::const_buffer;
    template <bool isRequest, class Fields>
    writer(const bhttp::header<isRequest, Fields>&, const value_type& b) : body_(b) {}
    void init(error_code& ec) {
      ec = {};
      pos_ = body_.offset;
      remain_ = body_.length;
      buf_.reset(new char[kChunk]);
    }
    boost::optional<std::pair<const_buffers_type, bool>> get(error_code& ec) {
      ec = {};
      if (remain_ == 0) return boost::none;
      std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(remain_, kChunk));
      ssize_t n;
      do {
        n = ::pread(body_.file->Fd(), buf_.get(), want, static_cast<off_t>(pos_));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        // The file shrank or failed under us: the announced length can no
        // longer be met, so the connection must end.
        ec = n == 0 ? bhttp::error::short_read : error_code(errno, boost::system::system_category());
        return boost::none;
      }
      pos_ += static_cast<uint64_t>(n);
      remain_ -= static_cast<uint64_t>(n);
      return {{net::const_buffer(buf_.get(), static_cast<std::size_t>(n)), remain_ > 0}};
    }

   private:
    const value_type& body_;
    uint64_t pos_ = 0;
    uint64_t remain_ = 0;
    std::unique_ptr<char[]> buf_;
  };
};

// The server whose job this worker thread runs, if any.
thread_local const void* tJobOf = nullptr;

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection when no request is under way on it; done, when
  // given, is then told whether a request was under way.
  virtual void CloseIfIdle(std::function<void(bool busy)> done = {}) = 0;
  virtual void ForceClose() = 0;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  std::shared_ptr<const Router> router;
  ServerOptions opts;
  std::string spoolDir;
  net::io_context& ioc = io::Context();
  net::strand<net::io_context::executor_type> acceptStrand{net::make_strand(io::Context())};
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> acceptRetry;
  std::unique_ptr<ssl::context> sslCtx;
  uint16_t port = 0;
  std::string addr;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  std::atomic<bool> stopping{false};
  bool listening = false;
  bool finished = false;  // Shutdown() has completed
  // Jobs of this server's connections on the worker pool: handlers, stream
  // producers and their end callbacks, upload writes, request clean-up.
  // They use what the server's owner holds (the routes' state), and a
  // handler cut off by a deadline goes on running, so Serve() and the
  // destructor return only once none runs any more.
  std::atomic<std::size_t> jobs{0};

  // Runs fn on the worker pool as one of this server's jobs. The job is
  // wrapped as it is (no std::function of its own inside the queued one).
  template <class F>
  void Work(F fn) {
    jobs.fetch_add(1);
    io::PostWork([self = shared_from_this(), job = std::optional<F>(std::move(fn))]() mutable {
      // The job's captures go before it counts as done, also when it throws.
      struct Done {
        Impl& impl;
        std::optional<F>& job;
        const void* outer;
        ~Done() {
          job.reset();
          tJobOf = outer;
          impl.JobDone();
        }
      } done{*self, job, tJobOf};
      tJobOf = self.get();
      (*job)();
    });
  }
  void JobDone();
  // No job runs but the caller's own (a handler may end its own server).
  bool Idle() const;

  void Accept();
  void OnAccept(error_code ec, tcp::socket socket);
  void Add(SessionBase* s, std::weak_ptr<SessionBase> w) {
    std::lock_guard l(mu);
    sessions.emplace(s, std::move(w));
  }
  void Remove(SessionBase* s) {
    std::lock_guard l(mu);
    sessions.erase(s);
    cv.notify_all();
  }
  std::vector<std::shared_ptr<SessionBase>> Snapshot() {
    std::lock_guard l(mu);
    std::vector<std::shared_ptr<SessionBase>> out;
    for (auto& [p, w] : sessions) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  }
};

namespace {

// The writer side of a streamed body, shared by the session and producers.
class StreamState : public StreamWriter, public std::enable_shared_from_this<StreamState> {
 public:
  static constexpr std::size_t kMaxChunks = 64;
  static constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;

  using Post = std::function<void(std::function<void()>)>;
  StreamState(std::function<void()> kick, Post post) : kick_(std::move(kick)), post_(std::move(post)) {}

  bool Write(std::string chunk) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return done_ || closed_ || (q_.size() < kMaxChunks && bytes_ < kMaxBytes); });
    if (done_ || closed_) return false;
    Push(std::move(chunk));
    l.unlock();
    kick_();
    return true;
  }
  bool TryWrite(std::string chunk) override {
    std::unique_lock l(mu_);
    if (done_ || closed_ || q_.size() >= kMaxChunks || bytes_ >= kMaxBytes) return false;
    Push(std::move(chunk));
    l.unlock();
    kick_();
    return true;
  }
  void Close() override {
    {
      std::lock_guard l(mu_);
      if (done_ || closed_) return;
      closed_ = true;
    }
    kick_();
  }
  void Abort() override {
    {
      std::lock_guard l(mu_);
      if (done_) return;
      aborted_ = true;
    }
    kick_();
  }
  bool Done() const override {
    std::lock_guard l(mu_);
    return done_;
  }
  void OnDone(std::function<void()> fn) override {
    {
      std::lock_guard l(mu_);
      if (!done_) {
        onDone_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  // Session side (on the connection's strand).
  enum class Next { kNothing, kChunk, kEnd, kAbort };
  Next Pop(std::string& out) {
    std::lock_guard l(mu_);
    if (aborted_) return Next::kAbort;
    if (!q_.empty()) {
      out = std::move(q_.front());
      q_.pop_front();
      bytes_ -= out.size();
      cv_.notify_all();
      return Next::kChunk;
    }
    return closed_ ? Next::kEnd : Next::kNothing;
  }
  // Ends the stream for everyone; callbacks run on the worker pool.
  void Finish() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard l(mu_);
      if (done_) return;
      done_ = true;
      fns.swap(onDone_);
      q_.clear();
      bytes_ = 0;
      cv_.notify_all();
    }
    for (auto& fn : fns) post_(std::move(fn));
  }

 private:
  void Push(std::string chunk) {
    bytes_ += chunk.size();
    q_.push_back(std::move(chunk));
  }

  std::function<void()> kick_;
  Post post_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  std::size_t bytes_ = 0;
  bool closed_ = false, aborted_ = false, done_ = false;
  std::vector<std::function<void()>> onDone_;
};

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  template <class... Args>
  Session(std::shared_ptr<Server::Impl> srv, std::string ip, uint16_t port, Args&&... args)
      : srv_(std::move(srv)), stream_(std::forward<Args>(args)...), ip_(std::move(ip)), port_(port) {
    auto any = stream_.get_executor();
    if (auto* ex = any.template target<net::io_context::executor_type>()) ctxExec_ = *ex;
  }

  ~Session() override {
    if (stream_state_) stream_state_->Finish();
    if (rawFd_ >= 0) ::close(rawFd_);
    if (!rawPath_.empty()) ::unlink(rawPath_.c_str());  // an upload cut off half-way
    srv_->Remove(this);
  }

  // Counts the connection at once, before it starts on its own context.
  void Register() { srv_->Add(this, this->weak_from_this()); }

  void Start() {
    if (state_ == State::kClosed) return;  // closed by a shutdown before it began
    if constexpr (kTls) {
      Lowest().expires_after(srv_->opts.headerTimeout);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (ec) return self->Close();
        self->NextRequest();
      });
    } else {
      NextRequest();
    }
  }

  // The connection's context: everything of this session runs there.
  auto Executor() { return stream_.get_executor(); }

  // Runs fn on the connection's context, from any thread. The context's
  // own executor takes it with one allocation fewer than the type-erased
  // one of the stream, from threads outside the I/O pool.
  template <class F>
  void Post(F&& fn) {
    if (ctxExec_) {
      net::post(*ctxExec_, std::forward<F>(fn));
    } else {
      net::post(stream_.get_executor(), std::forward<F>(fn));
    }
  }

  void CloseIfIdle(std::function<void(bool busy)> done) override {
    Post([self = this->shared_from_this(), done = std::move(done)] {
      if (self->state_ == State::kIdle) self->Close();
      if (done) done(self->state_ != State::kClosed);
    });
  }
  void ForceClose() override {
    Post([self = this->shared_from_this()] { self->Close(); });
  }

 private:
  enum class State { kIdle, kReading, kHandling, kWriting, kStreaming, kClosed };

  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  void Close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    // The stream's end callbacks count as jobs before the connection leaves
    // the count: a stop that finds no connection also finds those jobs.
    if (stream_state_) stream_state_->Finish();
    // The connection is gone for the server's count even while a handler
    // that was cut off still runs.
    srv_->Remove(this);
    error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().close();
  }

  // Ends a connection after a complete answer: TLS says goodbye first.
  void CloseGracefully() {
    if (state_ == State::kClosed) return;
    if constexpr (kTls) {
      state_ = State::kWriting;
      Lowest().expires_after(std::chrono::seconds(3));
      stream_.async_shutdown([self = this->shared_from_this()](error_code) { self->Close(); });
    } else {
      error_code ec;
      Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
      Close();
    }
  }

  void NextRequest() {
    if (srv_->stopping && buf_.size() == 0) return Close();
    // Idle connections stay small: what a large body needed goes; the
    // small buffers every request uses are kept for the next one.
    if (buf_.size() == 0 && buf_.capacity() > 16384) buf_.shrink_to_fit();
    if (chunkCap_ > kMemChunk) {
      chunk_.reset();
      chunkCap_ = 0;
    }
    ResetFields();
    parser_.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(ArenaAlloc(&*arena_)));
    parser_->header_limit(static_cast<std::uint32_t>(srv_->opts.headerLimit));
    parser_->body_limit(boost::none);  // limits are applied per route below
    req_.reset();
    discard_ = false;
    bodyBytes_ = 0;
    filled_ = 0;
    // The body buffer goes to the request and comes back with the next one:
    // both keep it by the same rule.
    EmptyKeepingSmall(memBody_);
    if (buf_.size() == 0) {
      // Wait for the first byte under the idle limit, then the header limit applies.
      state_ = State::kIdle;
      Lowest().expires_after(srv_->opts.idleTimeout);
      stream_.async_read_some(buf_.prepare(4096), [self = this->shared_from_this()](error_code ec, std::size_t n) {
        if (ec || self->state_ == State::kClosed) return self->Close();
        self->buf_.commit(n);
        self->headerDeadline_ = std::chrono::steady_clock::now() + self->srv_->opts.headerTimeout;
        self->ReadHeader();
      });
    } else {
      headerDeadline_ = std::chrono::steady_clock::now() + srv_->opts.headerTimeout;
      ReadHeader();
    }
  }

  // Ends what the previous request left in the arena (its parser, its
  // answer and that answer's writer) and empties the arena.
  void ResetFields() {
    bodyWriter_.reset();
    bodyAnswer_.reset();
    viewWriter_.reset();
    viewAnswer_.reset();
    emptyWriter_.reset();
    emptyAnswer_.reset();
    parser_.reset();
    if (arena_) {
      arena_->release();
    } else {
      arenaBuf_.reset(new std::byte[kArenaBytes]);
      arena_.emplace(arenaBuf_.get(), kArenaBytes, std::pmr::new_delete_resource());
    }
  }

  // A new answer in its slot, with fields in the arena.
  template <class Msg>
  Msg& NewAnswer(std::optional<Msg>& slot) {
    return slot.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(ArenaAlloc(&*arena_)));
  }

  // Parses what is buffered and reads more only when the header is not yet
  // complete (usually it arrived with the first read, and no further I/O
  // operation is needed).
  void ReadHeader() {
    state_ = State::kReading;
    error_code ec;
    while (buf_.size() > 0 && !parser_->is_header_done()) {
      std::size_t n = parser_->put(buf_.data(), ec);
      buf_.consume(n);
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return OnHeader(ec);
      if (n == 0) break;
    }
    if (parser_->is_header_done()) return OnHeader({});
    Lowest().expires_at(headerDeadline_);
    stream_.async_read_some(buf_.prepare(4096), [self = this->shared_from_this()](error_code ec, std::size_t n) {
      if (self->state_ == State::kClosed) return;
      if (ec) return self->Close();
      self->buf_.commit(n);
      self->ReadHeader();
    });
  }

  void OnHeader(error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec == bhttp::error::header_limit) return SendError(431, "Request Header Fields Too Large");
    if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return SendError(400, "Bad Request");
    }
    if (ec) return Close();

    auto& msg = parser_->get();
    // Chunked is the only transfer coding read here, and it must come last
    // (RFC 9112 6.1, 6.3). Any other coding would be taken as an empty body
    // and its bytes as the next request; HTTP/1.0 has no transfer codings.
    if (msg.count(bhttp::field::transfer_encoding) > 0 && (!parser_->chunked() || msg.version() < 11)) {
      version_ = msg.version();
      return SendError(400, "Bad Request");
    }
    // An origin-form target (nearly every request) is taken as it is.
    std::string_view target = msg.target();
    std::optional<std::string> converted;
    if (target.empty() || target.front() != '/') {
      converted = OriginTarget(msg.method_string(), target);
      if (!converted) {
        version_ = msg.version();
        return SendError(400, "Bad Request");
      }
      target = *converted;
    }
    // The previous request's object is refilled when nothing kept it.
    req_ = spareReq_ ? std::move(spareReq_) : std::make_shared<Request>();
    req_->SetRequestLine(msg.method_string(), target);
    for (const auto& f : msg) req_->MutableHeaders().AddReceived(f.name_string(), f.value());
    req_->SetPeer(ip_, port_, kTls);
    version_ = msg.version();
    keepAlive_ = msg.keep_alive();

    opts_ = srv_->router->OptionsFor(req_->Method(), req_->Path());
    limit_ = opts_.bodyLimit ? opts_.bodyLimit : srv_->opts.bodyLimit;
    req_->SetSpoolDir(opts_.spoolDir.empty() ? srv_->spoolDir : opts_.spoolDir);

    if (parser_->is_done()) return Dispatch();
    if (opts_.beforeBody) {
      // The route may answer from the request line and headers alone; the
      // check may block (session store), so it runs on the worker pool.
      srv_->Work([self = this->shared_from_this()] {
        std::optional<Response> early;
        try {
          early = self->opts_.beforeBody(*self->req_);
        } catch (...) {
          early = Response::Error(500, "Internal Server Error");
        }
        auto rp = std::make_shared<std::optional<Response>>(std::move(early));
        self->Post([self, rp] {
          if (self->state_ == State::kClosed) return;
          if (!*rp) return self->StartBody();
          // The body stays unread: answer, then end the connection.
          self->abandoned_ = true;
          self->keepAlive_ = false;
          self->state_ = State::kHandling;
          self->WriteResponse(std::move(**rp));
        });
      });
      return;
    }
    StartBody();
  }

  void StartBody() {
    if (auto cl = parser_->content_length(); cl && *cl > limit_) return TooLarge();
    const std::string& spool = req_->SpoolDir();

    if (opts_.upload || opts_.parts) {
      std::string boundary = MultipartBoundary(req_->Header("Content-Type"));
      if (!boundary.empty()) {
        FormBuilder::Limits lim;
        lim.maxFileBytes = opts_.maxFileBytes;
        PartChooser chooser;
        if (opts_.parts) {
          chooser = [req = req_, choose = opts_.parts](const PartInfo& part) { return choose(*req, part); };
        }
        form_ = std::make_unique<FormBuilder>(boundary, spool, lim, std::move(chooser));
      } else if (opts_.parts) {
        discard_ = true;
      } else {
        std::string tmpl = spool + "/upload-XXXXXX";
        rawFd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (rawFd_ < 0) return SendError(500, "Internal Server Error");
        rawPath_ = tmpl;
      }
    }
    if (EqualFold(req_->Header("Expect"), "100-continue")) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, version_);
      Lowest().expires_after(srv_->opts.writeTimeout);
      bhttp::async_write(stream_, *cont, [self = this->shared_from_this(), cont](error_code ec, std::size_t) {
        if (ec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    const bool toDisk = form_ || rawFd_ >= 0 || discard_;
    chunkSize_ = toDisk ? kChunk : kMemChunk;
    if (chunkCap_ != chunkSize_) {
      chunk_.reset(new char[chunkSize_]);
      chunkCap_ = chunkSize_;
    }
    // Beast reads only into the free capacity of the buffer; without room
    // a large body would arrive a few kilobytes per read. A small body needs
    // none, and growing the buffer for it would cost an allocation and a
    // release on every kept-alive request.
    auto cl = parser_->content_length();
    if ((toDisk || !cl || *cl > kMemChunk) && buf_.capacity() < 65536) buf_.reserve(65536);
    if (!toDisk && cl && memBody_.empty() && *cl <= limit_) memBody_.reserve(static_cast<std::size_t>(*cl));
    auto& body = parser_->get().body();
    body.data = chunk_.get() + filled_;
    body.size = chunkSize_ - filled_;
    Lowest().expires_after(srv_->opts.readTimeout);
    bhttp::async_read_some(stream_, buf_, *parser_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      self->OnBody(ec);
    });
  }

  void OnBody(error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        return SendError(400, "Bad Request");
      }
      return Close();
    }
    std::size_t got = chunkSize_ - filled_ - parser_->get().body().size;
    filled_ += got;
    bodyBytes_ += got;
    if (bodyBytes_ > limit_) return TooLarge();
    if (discard_) {
      filled_ = 0;
      return AfterChunk(true);
    }
    if (!form_ && rawFd_ < 0) {
      memBody_.append(chunk_.get() + filled_ - got, got);
      filled_ = 0;
      return AfterChunk(true);
    }
    // Disk work goes to the worker pool in large pieces; the next read
    // waits for it, so a slow disk slows the client instead of filling memory.
    if (filled_ < chunkSize_ && !parser_->is_done()) return ReadBody();
    std::size_t n = filled_;
    filled_ = 0;
    if (n == 0) return AfterChunk(true);
    srv_->Work([self = this->shared_from_this(), n] {
      bool ok;
      std::string_view data(self->chunk_.get(), n);
      if (self->form_) {
        ok = self->form_->Feed(data);
      } else {
        ok = true;
        while (!data.empty()) {
          ssize_t w = ::write(self->rawFd_, data.data(), data.size());
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) {
            ok = false;
            break;
          }
          data.remove_prefix(static_cast<std::size_t>(w));
        }
      }
      self->Post([self, ok] { self->AfterChunk(ok); });
    });
  }

  // A body over the route's limit: 413 before any handler runs, or, where
  // the route asks for it, its handler with the form error set.
  void TooLarge() {
    if (!opts_.tooLargeToHandler) return SendError(413, "Request Entity Too Large");
    abandoned_ = true;
    keepAlive_ = false;
    Lowest().expires_never();
    srv_->Work([self = this->shared_from_this()] {
      self->form_.reset();  // removes the files written so far
      if (self->rawFd_ >= 0) {
        ::close(self->rawFd_);
        self->rawFd_ = -1;
        ::unlink(self->rawPath_.c_str());
        self->rawPath_.clear();
      }
      self->req_->SetForm(Form{}, std::string(kBodyTooLarge));
      self->Post([self] { self->Dispatch(); });
    });
  }

  void AfterChunk(bool ok) {
    if (state_ == State::kClosed) return;
    if (!ok && !form_) return SendError(500, "Internal Server Error");
    // A refused multipart body (malformed, or a part over its limit) is not
    // read further: the handler answers at once and the connection ends.
    if (!ok && !parser_->is_done()) {
      abandoned_ = true;
      keepAlive_ = false;
    }
    if (!parser_->is_done() && !abandoned_) return ReadBody();
    if (form_ || rawFd_ >= 0) {
      srv_->Work([self = this->shared_from_this()] {
        if (self->form_) {
          bool done = self->form_->Error().empty() && self->form_->Finish();
          std::string err = done ? std::string() : self->form_->Error();
          self->req_->SetForm(self->form_->Release(), err);
          self->form_.reset();
        } else {
          ::close(self->rawFd_);
          self->rawFd_ = -1;
          self->req_->SetBodyFile(std::move(self->rawPath_), self->bodyBytes_);
        }
        self->Post([self] { self->Dispatch(); });
      });
      return;
    }
    if (discard_) {
      req_->SetForm(Form{}, std::string(kNotMultipart));
    } else {
      // The body's buffer of the previous request comes back for the next one.
      req_->SwapBody(memBody_);
    }
    Dispatch();
  }

  void Dispatch() {
    if (state_ == State::kClosed) return;
    state_ = State::kHandling;
    Lowest().expires_never();
    srv_->Work([self = this->shared_from_this()] {
      Response r;
      try {
        r = self->srv_->router->Dispatch(*self->req_);
      } catch (...) {
        r = Response::Error(500, "Internal Server Error");
      }
      if (r.IsPass()) r = Response::Error(404, "404 page not found");
      // Handed over in the session itself: the connection does nothing
      // else until the posted step runs.
      self->answer_ = std::move(r);
      self->Post([self] { self->WriteResponse(std::move(self->answer_)); });
    });
  }

  template <class Msg>
  void Fill(Msg& m, const Response& r, bool close) {
    m.version(version_);
    m.result(static_cast<unsigned>(r.Status()));
    for (const auto& [k, v] : r.AllHeaders().Items()) {
      if (!ServerOwned(k)) m.insert(k, v);
    }
    if (!m.count(bhttp::field::date)) m.set(bhttp::field::date, DateNow());
    m.keep_alive(!close);
  }

  bool WantsClose(const Response& r) const {
    return !keepAlive_ || srv_->stopping || EqualFold(r.Header("Connection"), "close");
  }

  void WriteResponse(Response r) {
    if (state_ == State::kClosed) return;
    state_ = State::kWriting;
    bool close = WantsClose(r);
    const bool head = req_ && req_->IsHead();
    const int status = r.Status();
    switch (r.GetKind()) {
      case Response::Kind::kStream:
        if (!head) return StartStream(std::move(r));
        [[fallthrough]];
      case Response::Kind::kBuffer:
      case Response::Kind::kPass: {
        if (head || BodyForbidden(status)) {
          auto& m = NewAnswer(emptyAnswer_);
          Fill(m, r, close);
          if (!BodyForbidden(status) && r.GetKind() != Response::Kind::kStream) {
            m.content_length(r.Body().size());
          }
          return WriteWhole(m, emptyWriter_, close);
        }
        auto& m = NewAnswer(bodyAnswer_);
        Fill(m, r, close);
        m.body() = std::move(r.MutableBody());
        m.content_length(m.body().size());
        return WriteWhole(m, bodyWriter_, close);
      }
      case Response::Kind::kView: {
        const std::string_view bytes = r.ViewBody();
        if (head || BodyForbidden(status)) {
          auto& m = NewAnswer(emptyAnswer_);
          Fill(m, r, close);
          if (!BodyForbidden(status)) m.content_length(bytes.size());
          return WriteWhole(m, emptyWriter_, close);
        }
        auto& m = NewAnswer(viewAnswer_);
        Fill(m, r, close);
        m.body() = boost::span<const char>(bytes.data(), bytes.size());
        m.content_length(bytes.size());
        return WriteWhole(m, viewWriter_, close);
      }
      case Response::Kind::kFile: {
        if (!r.FileSource()) return WriteResponse(Response::Error(500, "Internal Server Error"));
        if (head || BodyForbidden(status)) {
          auto& m = NewAnswer(emptyAnswer_);
          Fill(m, r, close);
          if (!BodyForbidden(status)) m.content_length(r.FileLength());
          return WriteWhole(m, emptyWriter_, close);
        }
        if constexpr (!kTls) {
          // Plain connections: the kernel copies the file to the socket.
          auto m = std::make_shared<bhttp::response<bhttp::empty_body>>();
          Fill(*m, r, close);
          m->content_length(r.FileLength());
          auto sr = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*m);
          Lowest().expires_after(srv_->opts.writeTimeout);
          bhttp::async_write_header(stream_, *sr, [self = this->shared_from_this(), m, sr, close,
                                                   file = r.FileSource(), off = r.FileOffset(),
                                                   len = r.FileLength()](error_code ec, std::size_t) {
            if (ec) return self->Close();
            self->SendFile(file, static_cast<off_t>(off), len, close);
          });
          return;
        }
        auto m = std::make_shared<bhttp::response<FileSliceBody>>();
        Fill(*m, r, close);
        m->body() = FileSliceBody::value_type{r.FileSource(), r.FileOffset(), r.FileLength()};
        m->content_length(r.FileLength());
        auto sr = std::make_shared<bhttp::response_serializer<FileSliceBody>>(*m);
        return WriteSome(m, sr, close);
      }
    }
  }

  // sendfile(2) until the socket is full, then wait until it can take more;
  // a wait longer than the write limit ends the connection.
  void SendFile(std::shared_ptr<const OpenFile> file, off_t off, uint64_t left, bool close) {
    if (state_ == State::kClosed) return;
    auto& sock = Lowest().socket();
    error_code ec;
    sock.native_non_blocking(true, ec);
    while (left > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(left, 1 << 20));
      ssize_t n = ::sendfile(sock.native_handle(), file->Fd(), &off, want);
      if (n > 0) {
        left -= static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (!waitTimer_) waitTimer_ = std::make_unique<net::steady_timer>(stream_.get_executor());
        waitTimer_->expires_after(srv_->opts.writeTimeout);
        waitTimer_->async_wait([self = this->shared_from_this()](error_code e) {
          if (!e) self->Close();
        });
        sock.async_wait(tcp::socket::wait_write,
                        [self = this->shared_from_this(), file, off, left, close](error_code e) {
                          self->waitTimer_->cancel();
                          if (e) return self->Close();
                          self->SendFile(file, off, left, close);
                        });
        return;
      }
      // The file shrank or failed: the announced length cannot be met.
      return Close();
    }
    AfterWrite(close);
  }

  // m and its writer are the session's own; they stay until the next
  // request begins, after the answer is out.
  template <class Msg, class Sr>
  void WriteWhole(Msg& m, std::optional<Sr>& sr, bool close) {
    if constexpr (!kTls) {
      // An answer nearly always fits into the socket's buffer: written here
      // at once, it needs no write operation, timer or completion handler.
      // Only what does not go out waits for the socket, under the write
      // time limit.
      sr.emplace(m);
      error_code ec = WriteNow(*sr);
      if (ec) return Close();
      if (sr->is_done()) return AfterWrite(close);
      Lowest().expires_after(srv_->opts.writeTimeout);
      bhttp::async_write(stream_, *sr, [self = this->shared_from_this(), close](error_code ec, std::size_t) {
        if (ec) return self->Close();
        self->AfterWrite(close);
      });
    } else {
      Lowest().expires_after(srv_->opts.writeTimeout);
      bhttp::async_write(stream_, m, [self = this->shared_from_this(), close](error_code ec, std::size_t) {
        if (ec) return self->Close();
        self->AfterWrite(close);
      });
    }
  }

  // Writes what the socket takes without waiting; a full socket is no error.
  template <class Sr>
  error_code WriteNow(Sr& sr) {
    auto& sock = Lowest().socket();
    error_code ec;
    if (!sock.non_blocking()) sock.non_blocking(true, ec);
    while (!ec && !sr.is_done()) {
      sr.next(ec, [&](error_code& e, const auto& buffers) {
        e = {};
        std::size_t n = sock.write_some(buffers, e);
        if (!e) sr.consume(n);
      });
    }
    if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
    return ec;
  }

  // Large bodies go out piece by piece, each under the write time limit.
  template <class Msg, class Sr>
  void WriteSome(std::shared_ptr<Msg> m, std::shared_ptr<Sr> sr, bool close) {
    Lowest().expires_after(srv_->opts.writeTimeout);
    bhttp::async_write_some(stream_, *sr, [self = this->shared_from_this(), m, sr, close](error_code ec, std::size_t) {
      if (ec) return self->Close();
      if (sr->is_done()) return self->AfterWrite(close);
      self->WriteSome(m, sr, close);
    });
  }

  void AfterWrite(bool close) {
    if (state_ == State::kClosed) return;
    ReleaseRequest();
    if (abandoned_) return Linger();
    if (close || srv_->stopping) return CloseGracefully();
    NextRequest();
  }

  // Temporary upload files are removed off the I/O thread; a request
  // without any goes at once, without waking a worker for it.
  // A request that only this connection still holds is kept, emptied, for
  // the next request; one that a handler or stream kept stays theirs.
  void ReleaseRequest() {
    if (!req_) return;
    if (req_->HoldsFiles()) {
      srv_->Work([r = std::move(req_)] {});
    } else if (req_.use_count() == 1) {
      // The last other holder let go on another thread: its uses of the
      // request happen before the refill.
      std::atomic_thread_fence(std::memory_order_acquire);
      req_->Recycle();
      spareReq_ = std::move(req_);
    } else {
      req_.reset();
    }
  }

  // A refusal before the body was read: answer, then end the connection
  // without reading what the client may still be sending.
  void SendError(int status, std::string_view text) {
    if (state_ == State::kClosed) return;
    state_ = State::kWriting;
    auto m = std::make_shared<bhttp::response<bhttp::string_body>>();
    m->version(version_ ? version_ : 11);
    m->result(static_cast<unsigned>(status));
    m->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    m->set(bhttp::field::date, DateNow());
    m->body() = std::string(text) + "\n";
    m->content_length(m->body().size());
    m->keep_alive(false);
    Lowest().expires_after(srv_->opts.writeTimeout);
    bhttp::async_write(stream_, *m, [self = this->shared_from_this(), m](error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->Linger();
    });
  }

  // Half-closes and drains briefly, so the client reads the answer instead
  // of a reset caused by its unread upload.
  void Linger() {
    if constexpr (kTls) {
      Close();
    } else {
      error_code ec;
      Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
      lingerLeft_ = 4 * 1024 * 1024;
      Lowest().expires_after(std::chrono::seconds(2));
      Drain();
    }
  }
  void Drain() {
    buf_.consume(buf_.size());
    stream_.async_read_some(buf_.prepare(65536), [self = this->shared_from_this()](error_code ec, std::size_t n) {
      if (ec || n >= self->lingerLeft_) return self->Close();
      self->lingerLeft_ -= n;
      self->buf_.commit(n);
      self->Drain();
    });
  }

  // Streamed bodies: the producer fills a bounded queue from any thread;
  // the strand sends the header with the first chunk, then each chunk.
  void StartStream(Response r) {
    state_ = State::kStreaming;
    std::weak_ptr<Session> weak = this->shared_from_this();
    auto exec = stream_.get_executor();
    stream_state_ = std::make_shared<StreamState>(
        [weak, exec] {
          net::post(exec, [weak] {
            if (auto s = weak.lock()) s->Pump();
          });
        },
        [srv = srv_](std::function<void()> fn) { srv->Work(std::move(fn)); });
    streamHeader_ = std::make_shared<bhttp::response<bhttp::empty_body>>();
    // The connection ends with the stream, so no next request has to wait
    // behind the read that watches for the client leaving.
    Fill(*streamHeader_, r, true);
    if (EqualFold(r.Header("Connection"), "keep-alive")) streamHeader_->set(bhttp::field::connection, "keep-alive");
    streamHeader_->chunked(true);
    Lowest().expires_never();
    WatchClient();
    srv_->Work([start = r.StreamSource(), st = stream_state_] {
      try {
        if (start) start(st);
      } catch (...) {
        st->Abort();
      }
    });
  }

  void WatchClient() {
    stream_.async_read_some(buf_.prepare(512), [self = this->shared_from_this()](error_code ec, std::size_t n) {
      if (self->state_ != State::kStreaming) return;
      if (ec) {
        // The client went away (or the socket was closed for a time-out).
        if (self->stream_state_) self->stream_state_->Finish();
        if (!self->writing_) self->Close();
        return;
      }
      self->buf_.commit(n);
      self->buf_.consume(self->buf_.size());
      self->WatchClient();
    });
  }

  void Pump() {
    if (state_ != State::kStreaming || writing_ || !stream_state_) return;
    if (!headerSent_) {
      std::string dummy;
      auto peek = stream_state_->Pop(dummy);
      if (peek == StreamState::Next::kNothing) return;
      if (peek == StreamState::Next::kAbort) return Close();
      pendingChunk_ = std::move(dummy);
      pendingKind_ = peek;
      auto sr = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*streamHeader_);
      writing_ = true;
      Lowest().expires_after(srv_->opts.writeTimeout);
      bhttp::async_write_header(stream_, *sr, [self = this->shared_from_this(), sr](error_code ec, std::size_t) {
        self->writing_ = false;
        if (ec) return self->Close();
        self->headerSent_ = true;
        self->SendStreamItem(self->pendingKind_, std::move(self->pendingChunk_));
      });
      return;
    }
    std::string chunk;
    auto next = stream_state_->Pop(chunk);
    if (next == StreamState::Next::kNothing) return;
    SendStreamItem(next, std::move(chunk));
  }

  void SendStreamItem(StreamState::Next kind, std::string chunk) {
    if (state_ != State::kStreaming) return;
    if (kind == StreamState::Next::kAbort) return Close();
    writing_ = true;
    Lowest().expires_after(srv_->opts.writeTimeout);
    if (kind == StreamState::Next::kEnd) {
      net::async_write(stream_, bhttp::make_chunk_last(), [self = this->shared_from_this()](error_code ec, std::size_t) {
        self->writing_ = false;
        if (self->stream_state_) self->stream_state_->Finish();
        if (ec) return self->Close();
        self->AfterStream();
      });
      return;
    }
    auto data = std::make_shared<std::string>(std::move(chunk));
    if (data->empty()) {
      writing_ = false;
      return Pump();
    }
    net::async_write(stream_, bhttp::make_chunk(net::buffer(*data)),
                     [self = this->shared_from_this(), data](error_code ec, std::size_t) {
                       self->writing_ = false;
                       if (ec) return self->Close();
                       if (self->stream_state_ && self->stream_state_->Done()) return self->Close();
                       self->Pump();
                     });
  }

  void AfterStream() {
    if (state_ == State::kClosed) return;
    state_ = State::kWriting;
    ReleaseRequest();
    CloseGracefully();
  }

  std::shared_ptr<Server::Impl> srv_;
  Stream stream_;
  std::string ip_;
  uint16_t port_;
  std::optional<net::io_context::executor_type> ctxExec_;
  beast::flat_buffer buf_;
  // The arena comes before what lives in it, so it goes after them.
  std::unique_ptr<std::byte[]> arenaBuf_;
  std::optional<std::pmr::monotonic_buffer_resource> arena_;
  std::optional<bhttp::request_parser<bhttp::buffer_body, ArenaAlloc>> parser_;
  // The answer being written (one of three kinds) and its writer.
  std::optional<bhttp::response<bhttp::string_body, ArenaFields>> bodyAnswer_;
  std::optional<bhttp::response_serializer<bhttp::string_body, ArenaFields>> bodyWriter_;
  std::optional<bhttp::response<bhttp::span_body<const char>, ArenaFields>> viewAnswer_;
  std::optional<bhttp::response_serializer<bhttp::span_body<const char>, ArenaFields>> viewWriter_;
  std::optional<bhttp::response<bhttp::empty_body, ArenaFields>> emptyAnswer_;
  std::optional<bhttp::response_serializer<bhttp::empty_body, ArenaFields>> emptyWriter_;
  State state_ = State::kIdle;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  std::shared_ptr<Request> req_;
  std::shared_ptr<Request> spareReq_;  // the last request, emptied, for the next one
  RouteOptions opts_;
  Response answer_;  // the handler's answer on its way to the I/O thread
  uint64_t limit_ = 0;
  uint64_t bodyBytes_ = 0;
  std::chrono::steady_clock::time_point headerDeadline_;
  std::size_t filled_ = 0;  // bytes waiting in chunk_
  std::string memBody_;
  std::unique_ptr<char[]> chunk_;
  std::size_t chunkCap_ = 0;  // size of chunk_; a small one is kept between requests
  std::size_t chunkSize_ = kMemChunk;
  std::unique_ptr<FormBuilder> form_;
  int rawFd_ = -1;
  std::string rawPath_;
  bool discard_ = false;  // a body the route does not want: read and dropped
  std::size_t lingerLeft_ = 0;
  bool abandoned_ = false;  // the rest of the request body was left unread
  std::unique_ptr<net::steady_timer> waitTimer_;
  // Streaming.
  std::shared_ptr<StreamState> stream_state_;
  std::shared_ptr<bhttp::response<bhttp::empty_body>> streamHeader_;
  bool headerSent_ = false;
  bool writing_ = false;
  std::string pendingChunk_;
  StreamState::Next pendingKind_ = StreamState::Next::kNothing;
};

}  // namespace

void Server::Impl::JobDone() {
  jobs.fetch_sub(1);
  // Only a stopping server has anyone waiting for its jobs. The lock comes
  // after the count dropped: a waiter that read the old count under it is
  // already waiting when this notifies.
  if (stopping) {
    std::lock_guard l(mu);
    cv.notify_all();
  }
}

bool Server::Impl::Idle() const { return jobs.load() == (tJobOf == this ? 1u : 0u); }

void Server::Impl::Accept() {
  // Each connection lives on one context of the pool: its handlers run in
  // order on that context's single thread, and busy connections spread over
  // the cores without sharing one event loop.
  acceptor->async_accept(io::NextContext(), net::bind_executor(acceptStrand, [self = shared_from_this()](
                                                                                 error_code ec, tcp::socket s) {
                           self->OnAccept(ec, std::move(s));
                         }));
}

void Server::Impl::OnAccept(error_code ec, tcp::socket socket) {
  if (stopping || !acceptor || !acceptor->is_open()) return;
  if (ec) {
    if (ec == net::error::operation_aborted) return;
    // Out of descriptors and the like: try again shortly instead of spinning.
    acceptRetry = std::make_unique<net::steady_timer>(acceptStrand, std::chrono::milliseconds(100));
    acceptRetry->async_wait([self = shared_from_this()](error_code e) {
      if (!e && !self->stopping) self->Accept();
    });
    return;
  }
  bool full;
  {
    std::lock_guard l(mu);
    full = sessions.size() >= opts.maxConnections;
  }
  if (full) {
    error_code ignored;
    socket.close(ignored);
  } else {
    error_code e2;
    socket.set_option(tcp::no_delay(true), e2);
    auto ep = socket.remote_endpoint(e2);
    std::string ip = e2 ? std::string() : io::PeerAddress(ep.address()).to_string();
    uint16_t port = e2 ? 0 : ep.port();
    if (sslCtx) {
      auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(shared_from_this(), ip, port,
                                                                               std::move(socket), *sslCtx);
      s->Register();
      net::post(s->Executor(), [s] { s->Start(); });
    } else {
      auto s = std::make_shared<Session<beast::tcp_stream>>(shared_from_this(), ip, port, std::move(socket));
      s->Register();
      net::post(s->Executor(), [s] { s->Start(); });
    }
  }
  Accept();
}

Server::Server(std::shared_ptr<const Router> router, ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->router = std::move(router);
  impl_->opts = std::move(opts);
  impl_->spoolDir = impl_->opts.spoolDir;
  if (impl_->spoolDir.empty()) {
    std::error_code ec;
    impl_->spoolDir = std::filesystem::temp_directory_path(ec).string();
    if (impl_->spoolDir.empty()) impl_->spoolDir = "/tmp";
  }
}

Server::~Server() {
  bool needStop;
  {
    std::lock_guard l(impl_->mu);
    needStop = impl_->listening && !impl_->finished;
  }
  if (needStop) Shutdown(std::chrono::milliseconds(0));
  // A handler that a deadline cut off still runs: what it uses must outlive it.
  std::unique_lock l(impl_->mu);
  impl_->cv.wait(l, [&] { return impl_->Idle(); });
}

std::expected<void, std::string> Server::Listen(const std::string& addr) {
  if (!impl_->opts.certFile.empty() && !impl_->opts.keyFile.empty()) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    // An encrypted key must fail here rather than prompt on the terminal.
    ctx->set_password_callback([](std::size_t, ssl::context::password_purpose) { return std::string(); });
    error_code ec;
    ctx->use_certificate_chain_file(impl_->opts.certFile, ec);
    if (!ec) ctx->use_private_key_file(impl_->opts.keyFile, ssl::context::pem, ec);
    if (ec) return std::unexpected("tls: " + base::LowerFirst(ec.message()));
    impl_->sslCtx = std::move(ctx);
  }

  auto acc = std::make_unique<tcp::acceptor>(impl_->acceptStrand);
  if (auto err = io::Listen(*acc, addr)) return std::unexpected(err.Text());
  error_code ec;
  impl_->port = acc->local_endpoint(ec).port();
  impl_->acceptor = std::move(acc);
  impl_->addr = addr;
  {
    std::lock_guard l(impl_->mu);
    impl_->listening = true;
  }
  net::post(impl_->acceptStrand, [impl = impl_] { impl->Accept(); });
  return {};
}

uint16_t Server::Port() const { return impl_->port; }
bool Server::Tls() const { return impl_->sslCtx != nullptr; }

void Server::Serve() {
  std::unique_lock l(impl_->mu);
  impl_->cv.wait(l, [&] { return (impl_->finished || !impl_->listening) && impl_->Idle(); });
}

std::expected<void, std::string> Server::ListenAndServe(const std::string& addr) {
  auto r = Listen(addr);
  if (!r) return r;
  Serve();
  return {};
}

bool Server::Shutdown(std::optional<std::chrono::milliseconds> deadline,
                      const std::function<void(std::size_t open)>& waiting) {
  auto impl = impl_;
  {
    std::lock_guard l(impl->mu);
    if (impl->finished) return impl->sessions.empty();
  }
  impl->stopping = true;
  std::promise<void> closed;
  net::post(impl->acceptStrand, [impl, &closed] {
    if (impl->acceptor) {
      error_code ec;
      impl->acceptor->close(ec);
    }
    if (impl->acceptRetry) impl->acceptRetry->cancel();
    closed.set_value();
  });
  closed.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  const auto open = impl->Snapshot();
  if (!waiting) {
    for (auto& s : open) s->CloseIfIdle();
  } else {
    // Each connection answers on its own context whether a request is
    // under way on it; those are what the stop waits for.
    struct Answers {
      std::mutex mu;
      std::condition_variable cv;
      std::size_t left = 0, busy = 0;
    };
    auto answers = std::make_shared<Answers>();
    answers->left = open.size();
    for (auto& s : open) {
      s->CloseIfIdle([answers](bool busy) {
        std::lock_guard l(answers->mu);
        answers->busy += busy ? 1 : 0;
        if (--answers->left == 0) answers->cv.notify_all();
      });
    }
    std::size_t busy = 0;
    {
      // A connection that has not answered within a second is busy too.
      std::unique_lock l(answers->mu);
      answers->cv.wait_for(l, std::chrono::seconds(1), [&] { return answers->left == 0; });
      busy = answers->busy + answers->left;
    }
    if (busy > 0) waiting(busy);
  }

  bool graceful = true;
  std::unique_lock l(impl->mu);
  auto empty = [&] { return impl->sessions.empty(); };
  if (deadline) {
    graceful = impl->cv.wait_until(l, start + *deadline, empty);
  } else {
    // Connections that turn idle later close themselves when their answer is out.
    while (!impl->cv.wait_for(l, std::chrono::milliseconds(200), empty)) {
      l.unlock();
      for (auto& s : impl->Snapshot()) s->CloseIfIdle();
      l.lock();
    }
  }
  if (!graceful) {
    l.unlock();
    for (auto& s : impl->Snapshot()) s->ForceClose();
    l.lock();
    impl->cv.wait_for(l, std::chrono::seconds(5), empty);
  }
  impl->finished = true;
  impl->cv.notify_all();
  return graceful;
}

std::size_t Server::Connections() const {
  std::lock_guard l(impl_->mu);
  return impl_->sessions.size();
}

}  // namespace platform::http
