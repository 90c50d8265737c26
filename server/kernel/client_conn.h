// One client TCP connection of the Kernel.
//
// Every socket operation and timer of a connection runs on its own strand of
// the shared io_context; no thread waits for a client. Send may be called from
// any thread: it queues a shared frame and returns at once. A client that lets
// 128 frames pile up is closed instead of slowing the sender.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "server/protocol/ptl_protocol.h"

namespace kernel {

inline constexpr std::size_t kSendQueueSize = 128;
// Frames one writer turn sends before it lets others use the thread.
inline constexpr int kWriteRun = 64;

class ClientConn;
using ClientConnPtr = std::shared_ptr<ClientConn>;
using Strand = boost::asio::strand<boost::asio::any_io_executor>;

class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  // The socket must have been created on `strand`.
  ClientConn(boost::asio::ip::tcp::socket socket, Strand strand, uint32_t id);
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;
  ~ClientConn();

  uint32_t ID() const { return id_; }
  uint32_t UID() const { return uid_.load(std::memory_order_acquire); }
  void SetUID(uint32_t uid) { uid_.store(uid, std::memory_order_release); }

  uint8_t GetState() const;
  void SetState(uint8_t state);
  uint32_t GetAver() const;
  void SetAver(uint32_t aver);
  // UID, State and Aver together (connection login).
  void SetBusiness(uint32_t uid, uint8_t state, uint32_t aver);

  // Queues the frame without waiting; shares it (a fan-out packs once). A
  // closed connection drops it; a full queue drops it and closes the
  // connection. Never fails. When no write is in progress the caller writes
  // it at once (a non-blocking send).
  void Send(const protocol::Frame& frame);
  // The same with a copy of the bytes (the caller keeps its buffer).
  void Send(std::span<const uint8_t> bytes);

  // Send in two steps, for fan-outs: TakeFrame queues the frame as Send
  // does and answers true when the caller has become the connection's writer;
  // that caller must then call FlushOnThisThread (at once or soon, on any
  // thread), which writes what is queued without blocking.
  bool TakeFrame(const protocol::Frame& frame);
  void FlushOnThisThread();

  // Closes the queue and the socket at once (once per connection).
  void Close();
  // Closes the queue, lets the writer flush what is queued, then closes the
  // socket; at the latest after `timeout`. Returns at once.
  void CloseGracefully(std::chrono::milliseconds timeout);
  bool IsClosed() const { return closed_.load(std::memory_order_acquire) != 0; }

  // "host:port" of the peer; empty when unknown.
  const std::string& RemoteAddr() const { return remote_; }
  // The peer's host without port.
  const std::string& RemoteHost() const { return remoteHost_; }

  void UpdateHeartbeat();
  void UpdateHeartbeat(std::chrono::steady_clock::time_point now);
  std::chrono::steady_clock::time_point LastHeartbeat() const;
  // True when the last heartbeat is less than `limit` before `now`.
  bool IsActive(std::chrono::nanoseconds limit, std::chrono::steady_clock::time_point now) const;

  // Frames waiting in the queue (the one being written excluded).
  std::size_t QueuedFrames() const;
  // Slots the queue's storage holds, written frames not yet released included.
  std::size_t QueueSlots() const;

  // ---- used by the Kernel's connection service ----
  Strand& GetStrand() { return strand_; }
  boost::asio::ip::tcp::socket& Socket() { return socket_; }
  boost::asio::steady_timer& ReadTimer() { return readTimer_; }
  std::array<uint8_t, protocol::kHeaderSize>& HeaderBuf() { return header_; }
  // On the strand: shuts the socket down and closes it, cancels the timers.
  void CloseSocketNow();

 private:
  protocol::Frame PopLocked();   // under mu_: the next frame to write
  void StartWrite();             // on the strand
  void FinishAsync(protocol::Frame frame, std::size_t done);  // on the strand
  void OnWritten(bool ok);       // on the strand

  boost::asio::ip::tcp::socket socket_;
  Strand strand_;
  boost::asio::steady_timer readTimer_;   // first-header deadline
  boost::asio::steady_timer writeTimer_;  // per-frame write deadline
  boost::asio::steady_timer graceTimer_;  // limit of a graceful close
  std::array<uint8_t, protocol::kHeaderSize> header_{};
  const uint32_t id_;
  std::string remote_;
  std::string remoteHost_;

  std::atomic<uint32_t> uid_{0};
  std::atomic<int64_t> lastHeartbeat_;  // steady clock, ns since epoch
  std::atomic<int> closed_{0};
  std::atomic<bool> closeOnce_{false};

  mutable std::mutex mu_;  // state_, aver_, the queue and the writer flags
  uint8_t state_ = 0;
  uint32_t aver_ = 0;
  std::vector<protocol::Frame> queue_;
  std::size_t head_ = 0;     // next frame to write
  bool writing_ = false;     // a write is in flight (or posted)
  bool graceful_ = false;    // close the socket once the queue is drained
  bool socketClosed_ = false;
  bool inlineActive_ = false;  // a sender is writing on its own thread (FlushOnThisThread)
  bool closeDeferred_ = false;  // CloseSocketNow waits for that write
};

// Sends one shared frame to every connection given, never waiting: every
// frame is queued before the call returns (so a caller's later sends keep
// their order behind it), and the writes of a large fan-out are shared with
// a few threads of the "kernel-fanout" pool.
void SendToConns(std::span<const ClientConnPtr> conns, const protocol::Frame& frame);

}  // namespace kernel
