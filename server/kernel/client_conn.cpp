#include "server/kernel/client_conn.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <latch>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include "platform/io/tcp.h"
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
  if (!frame || frame->empty()) return;
  bool full = false;
  bool startWriter = false;
  bool inlineWrite = false;
  {
    std::lock_guard lock(mu_);
    if (closed_.load(std::memory_order_relaxed)) return;
    if (queue_.size() - head_ >= kSendQueueSize) {
      full = true;
    } else if (!writing_ && !socketClosed_) {
      // An idle writer: this sender writes the frame itself (see InlineWrite).
      writing_ = inlineWrite = inlineActive_ = true;
    } else {
      queue_.push_back(frame);
      if (!writing_) startWriter = writing_ = true;
    }
  }
  if (inlineWrite) {
    InlineWrite(frame);
    return;
  }
  if (full) {
    // A client that does not read loses its connection instead of slowing
    // every sender.
    Close();
    return;
  }
  if (startWriter) asio::post(strand_, [self = shared_from_this()] { self->StartWrite(); });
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
  for (int run = 0; run < 64; ++run) {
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
// on the strand alone, and CloseSocketNow waits for this write to end
// (inlineActive_) so that the descriptor cannot be closed and reused under it.
void ClientConn::InlineWrite(const protocol::Frame& frame) {
  ssize_t n = ::send(socket_.native_handle(), frame->data(), frame->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
  bool failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  bool more = false;
  bool closeNow = false;
  {
    std::lock_guard lock(mu_);
    inlineActive_ = false;
    closeNow = closeDeferred_;
    if (!failed && !closeNow && done == frame->size()) {
      if (head_ == queue_.size()) {
        writing_ = false;
        closeNow = graceful_;
      } else {
        more = true;
      }
    }
  }
  auto self = shared_from_this();
  if (failed) {
    Close();
    asio::post(strand_, [self] { self->CloseSocketNow(); });
  } else if (closeNow) {
    asio::post(strand_, [self] { self->CloseSocketNow(); });
  } else if (more) {
    asio::post(strand_, [self] { self->StartWrite(); });
  } else if (done < frame->size()) {
    asio::post(strand_, [self, frame, done] { self->FinishAsync(frame, done); });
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
      closeDeferred_ = true;  // InlineWrite posts this again when its send returns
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

constexpr std::size_t kFanOutChunk = 1024;  // below this, the caller sends alone

asio::thread_pool& FanOutPool() {
  static auto* pool = new asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()) - 1);
  return *pool;
}

}  // namespace

void SendToConns(std::span<const ClientConnPtr> conns, const protocol::Frame& frame) {
  if (conns.size() < 2 * kFanOutChunk) {
    for (const auto& c : conns) c->Send(frame);
    return;
  }
  // On loopback and fast links each send costs a system call with the
  // receiver's wake-up: thousands of them take the caller tens of ms alone.
  std::size_t threads = std::max(2u, std::thread::hardware_concurrency()) - 1;
  std::size_t parts = std::min(conns.size() / kFanOutChunk, threads + 1);
  std::size_t per = (conns.size() + parts - 1) / parts;
  std::vector<std::span<const ClientConnPtr>> rest;
  for (std::size_t at = per; at < conns.size(); at += per) rest.push_back(conns.subspan(at, std::min(per, conns.size() - at)));
  std::latch done(static_cast<std::ptrdiff_t>(rest.size()));
  for (auto part : rest) {
    asio::post(FanOutPool(), [part, &frame, &done] {
      for (const auto& c : part) c->Send(frame);
      done.count_down();
    });
  }
  for (const auto& c : conns.first(per)) c->Send(frame);
  done.wait();
}

}  // namespace kernel
