#include "server/kernel/client_conn.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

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
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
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
  {
    std::lock_guard lock(mu_);
    if (closed_.load(std::memory_order_relaxed)) return;
    if (queue_.size() - head_ >= kSendQueueSize) {
      full = true;
    } else {
      queue_.push_back(frame);
      if (!writing_) startWriter = writing_ = true;
    }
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

void ClientConn::StartWrite() {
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
    frame = std::move(queue_[head_]);
    ++head_;
  }
  writeTimer_.expires_after(Timings().writeTimeout);
  writeTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    self->Close();
    self->CloseSocketNow();
  });
  asio::async_write(socket_, asio::buffer(*frame),
                    [self = shared_from_this(), frame](const boost::system::error_code& ec, std::size_t) {
                      self->OnWritten(!ec);
                    });
}

void ClientConn::OnWritten(bool ok) {
  writeTimer_.cancel();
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

}  // namespace kernel
