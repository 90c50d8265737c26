#include "server/kernel/client_conn.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "platform/io/tcp.h"
#include "server/comm/background_pool.h"
#include "server/kernel/svr_kernel.h"

namespace kernel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

int64_t SteadyNs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

ClientConn::ClientConn(tcp::socket socket, Strand strand, uint32_t id)
    : socket_(std::move(socket)),
      strand_(std::move(strand)),
      readTimer_(strand_),
      writeTimer_(strand_),
      graceTimer_(strand_),
      id_(id),
      lastHeartbeat_(SteadyNs(std::chrono::steady_clock::now())) {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);  // the writer's direct writes never wait
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) {
    auto addr = platform::io::PeerAddress(ep.address());
    remoteHost_ = addr.to_string();
    remote_ = addr.is_v6() ? "[" + remoteHost_ + "]:" + std::to_string(ep.port())
                           : remoteHost_ + ":" + std::to_string(ep.port());
  }
}

ClientConn::~ClientConn() = default;

uint8_t ClientConn::GetState() const {
  std::lock_guard lock(mu_);
  return state_;
}

void ClientConn::SetState(uint8_t state) {
  std::lock_guard lock(mu_);
  state_ = state;
}

uint32_t ClientConn::GetAver() const {
  std::lock_guard lock(mu_);
  return aver_;
}

void ClientConn::SetAver(uint32_t aver) {
  std::lock_guard lock(mu_);
  aver_ = aver;
}

void ClientConn::SetBusiness(uint32_t uid, uint8_t state, uint32_t aver) {
  std::lock_guard lock(mu_);
  SetUID(uid);
  state_ = state;
  aver_ = aver;
}

void ClientConn::Send(std::span<const uint8_t> bytes) {
  if (IsClosed()) return;
  Send(std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end()));
}

void ClientConn::Send(const protocol::Frame& frame) {
  if (TakeFrame(frame)) FlushOnThisThread();
}

bool ClientConn::TakeFrame(const protocol::Frame& frame) {
  if (!frame || frame->empty()) return false;
  {
    std::lock_guard lock(mu_);
    if (closed_.load(std::memory_order_relaxed)) return false;
    if (queue_.size() - head_ < kSendQueueSize) {
      queue_.push_back(frame);
      if (writing_) return false;  // the busy writer takes it in turn
      // An idle writer: this sender becomes the writer (a closed socket
      // implies closed_, so it is open here).
      writing_ = inlineActive_ = true;
      return true;
    }
  }
  // A client that does not read loses its connection instead of slowing
  // every sender.
  Close();
  return false;
}

std::size_t ClientConn::QueuedFrames() const {
  std::lock_guard lock(mu_);
  return queue_.size() - head_;
}

std::size_t ClientConn::QueueSlots() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// The written front is cut off every half limit, so that a backlog that never
// empties keeps the queue's storage bounded by the frame limit (cost: at most
// two moved pointers per frame).
protocol::Frame ClientConn::PopLocked() {
  protocol::Frame frame = std::move(queue_[head_]);
  ++head_;
  if (head_ == queue_.size()) {
    queue_.clear();
    head_ = 0;
  } else if (head_ >= kSendQueueSize / 2) {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return frame;
}

void ClientConn::StartWrite() {
  // Most frames fit into the socket buffer at once: write them right here,
  // without a timer or a completion handler. Only a frame that does not go
  // out whole waits asynchronously, under the write deadline. A bounded run
  // per turn keeps one busy connection from holding the I/O thread.
  for (int run = 0; run < kWriteRun; ++run) {
    protocol::Frame frame;
    {
      std::lock_guard lock(mu_);
      if (socketClosed_) {
        writing_ = false;
        return;
      }
      if (head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
        writing_ = false;
        if (graceful_) {
          // Every frame queued before the graceful close has gone out.
          graceful_ = false;
          asio::post(strand_, [self = shared_from_this()] { self->CloseSocketNow(); });
        }
        return;
      }
      frame = PopLocked();
    }
    boost::system::error_code ec;
    std::size_t done = socket_.write_some(asio::buffer(*frame), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec.clear();
      done = 0;
    }
    if (ec) {
      OnWritten(false);
      return;
    }
    if (done == frame->size()) continue;
    FinishAsync(std::move(frame), done);
    return;
  }
  asio::post(strand_, [self = shared_from_this()] { self->StartWrite(); });
}

// A fan-out reaches thousands of idle connections: one non-blocking send on
// the sender's thread each, instead of a hand-over to every connection's
// strand. Only the raw descriptor is used here; the socket object is touched
// on the strand alone, and CloseSocketNow waits for this writer to end
// (inlineActive_) so that the descriptor cannot be closed and reused under it.
// A frame that does not go out whole, and a long run, go on on the strand.
void ClientConn::FlushOnThisThread() {
  enum class Next { kIdle, kCloseSocket, kStrand, kFinish, kFail };
  Next next = Next::kIdle;
  protocol::Frame frame;
  std::size_t done = 0;
  for (int run = 0;; ++run) {
    {
      std::lock_guard lock(mu_);
      if (closeDeferred_) {
        inlineActive_ = false;
        next = Next::kCloseSocket;
        break;
      }
      if (head_ == queue_.size()) {
        inlineActive_ = writing_ = false;
        // Every frame queued before a graceful close has gone out.
        next = graceful_ ? Next::kCloseSocket : Next::kIdle;
        break;
      }
      if (run == kWriteRun) {
        inlineActive_ = false;  // the strand goes on; writing_ stays taken
        next = Next::kStrand;
        break;
      }
      frame = PopLocked();
    }
    ssize_t n = ::send(socket_.native_handle(), frame->data(), frame->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(frame->size())) continue;
    bool failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    done = n > 0 ? static_cast<std::size_t>(n) : 0;
    std::lock_guard lock(mu_);
    inlineActive_ = false;
    next = failed ? Next::kFail : closeDeferred_ ? Next::kCloseSocket : Next::kFinish;
    break;
  }
  if (next == Next::kIdle) return;
  auto self = shared_from_this();
  switch (next) {
    case Next::kFail:
      Close();
      [[fallthrough]];
    case Next::kCloseSocket:
      asio::post(strand_, [self] { self->CloseSocketNow(); });
      break;
    case Next::kStrand:
      asio::post(strand_, [self] { self->StartWrite(); });
      break;
    case Next::kFinish:
      asio::post(strand_, [self, frame = std::move(frame), done] { self->FinishAsync(frame, done); });
      break;
    case Next::kIdle:
      break;
  }
}

// On the strand: the rest of a frame that did not go out whole, under the
// write deadline; then the queue.
void ClientConn::FinishAsync(protocol::Frame frame, std::size_t done) {
  {
    std::lock_guard lock(mu_);
    if (socketClosed_) {
      writing_ = false;
      return;
    }
  }
  writeTimer_.expires_after(Timings().writeTimeout);
  writeTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    self->Close();
    self->CloseSocketNow();
  });
  asio::async_write(socket_, asio::buffer(frame->data() + done, frame->size() - done),
                    [self = shared_from_this(), frame](const boost::system::error_code& ec, std::size_t) {
                      self->OnWritten(!ec);
                    });
}

void ClientConn::OnWritten(bool ok) {
  writeTimer_.cancel();  // nothing armed after an immediate failure: no effect
  if (!ok) {
    {
      std::lock_guard lock(mu_);
      writing_ = false;
    }
    Close();
    CloseSocketNow();
    return;
  }
  StartWrite();
}

void ClientConn::Close() {
  if (closeOnce_.exchange(true)) return;
  {
    std::lock_guard lock(mu_);
    closed_.store(1, std::memory_order_release);
    queue_.clear();
    head_ = 0;
  }
  asio::post(strand_, [self = shared_from_this()] { self->CloseSocketNow(); });
}

void ClientConn::CloseGracefully(std::chrono::milliseconds timeout) {
  if (closeOnce_.exchange(true)) return;
  {
    std::lock_guard lock(mu_);
    closed_.store(1, std::memory_order_release);
  }
  asio::post(strand_, [self = shared_from_this(), timeout] {
    {
      std::lock_guard lock(self->mu_);
      if (self->socketClosed_) return;
      if (self->writing_) {
        self->graceful_ = true;
      } else {
        self->queue_.clear();
        self->head_ = 0;
      }
    }
    if (!self->graceful_) {
      self->CloseSocketNow();
      return;
    }
    self->graceTimer_.expires_after(timeout);
    self->graceTimer_.async_wait([self](const boost::system::error_code& ec) {
      if (!ec) self->CloseSocketNow();
    });
  });
}

void ClientConn::CloseSocketNow() {
  {
    std::lock_guard lock(mu_);
    if (socketClosed_) return;
    if (inlineActive_) {
      closeDeferred_ = true;  // FlushOnThisThread posts this again when its send returns
      closed_.store(1, std::memory_order_release);
      return;
    }
    socketClosed_ = true;
    closed_.store(1, std::memory_order_release);
    queue_.clear();
    head_ = 0;
    graceful_ = false;
  }
  closeOnce_.store(true);
  readTimer_.cancel();
  writeTimer_.cancel();
  graceTimer_.cancel();
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

void ClientConn::UpdateHeartbeat() { UpdateHeartbeat(std::chrono::steady_clock::now()); }

void ClientConn::UpdateHeartbeat(std::chrono::steady_clock::time_point now) {
  lastHeartbeat_.store(SteadyNs(now), std::memory_order_release);
}

std::chrono::steady_clock::time_point ClientConn::LastHeartbeat() const {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(lastHeartbeat_.load(std::memory_order_acquire)));
}

bool ClientConn::IsActive(std::chrono::nanoseconds limit, std::chrono::steady_clock::time_point now) const {
  return now - LastHeartbeat() < limit;
}

namespace {

constexpr std::size_t kFlushTurn = 64;  // connections a flushing thread takes at a time

// Threads that share the writes of large fan-outs with their callers.
comm::BackgroundPool& FanOutPool() {
  static auto* pool = new comm::BackgroundPool(
      "kernel-fanout", std::max(2u, std::thread::hardware_concurrency()) - 1, 1024);  // used until the process ends
  return *pool;
}

// The connections whose writer one fan-out took; any thread that comes along
// flushes them, a turn at a time, until none is left.
struct FlushWork {
  std::vector<ClientConnPtr> conns;
  std::atomic<std::size_t> next{0};

  void Run() {
    for (;;) {
      std::size_t at = next.fetch_add(kFlushTurn, std::memory_order_relaxed);
      if (at >= conns.size()) return;
      std::size_t end = std::min(at + kFlushTurn, conns.size());
      for (std::size_t i = at; i < end; ++i) conns[i]->FlushOnThisThread();
    }
  }
};

}  // namespace

void SendToConns(std::span<const ClientConnPtr> conns, const protocol::Frame& frame) {
  if (!frame || frame->empty()) return;
  // Each write is a system call that, on loopback and fast links, also wakes
  // the receiver: thousands of them take one thread tens of ms. So the frame
  // is first queued on every connection (cheap, and in the caller's order, so
  // whatever the caller sends next waits behind it), and the writes are then
  // shared by the caller and the pool's threads. Nobody waits for anybody:
  // the caller returns once every write is taken.
  auto work = std::make_shared<FlushWork>();
  for (const auto& c : conns) {
    if (c->TakeFrame(frame)) work->conns.push_back(c);
  }
  std::size_t turns = (work->conns.size() + kFlushTurn - 1) / kFlushTurn;
  std::size_t helpers = std::min(turns > 1 ? turns - 1 : 0, FanOutPool().Threads());
  // A full pool queue runs the job here: no frame may be left unwritten.
  for (std::size_t i = 0; i < helpers; ++i) FanOutPool().Submit([work] { work->Run(); }, comm::WhenFull::kRunOnCaller);
  work->Run();
}

}  // namespace kernel
