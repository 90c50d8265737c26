// Helpers of the Kernel's tests: a Kernel started on a loopback port in the
// test process, and a blocking client that speaks the frame protocol.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/comm/safego_test_util.h"
#include "server/kernel/group_list.h"
#include "server/kernel/kernel_hooks.h"
#include "server/kernel/online_stats.h"
#include "server/kernel/ptl/ptl.h"
#include "server/kernel/svr_kernel.h"
#include "server/kernel/user_list.h"
#include "server/protocol/ptl_protocol.h"

namespace kvtest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline uint32_t FrameCmd(const Bytes& f) {
  return f.size() < 10 ? 0 : uint32_t(f[6]) | uint32_t(f[7]) << 8 | uint32_t(f[8]) << 16 | uint32_t(f[9]) << 24;
}

// The payload of a frame (between header and footer).
inline Bytes FramePayload(const Bytes& f) {
  if (f.size() < 14) return {};
  return Bytes(f.begin() + 10, f.end() - 4);
}

// Entries of an online-state list frame (20230610).
inline std::vector<std::pair<uint32_t, uint8_t>> StateEntries(const Bytes& f) {
  std::vector<std::pair<uint32_t, uint8_t>> out;
  Bytes p = FramePayload(f);
  if (p.size() < 6) return out;
  size_t n = p[4] | p[5] << 8;
  for (size_t i = 0; i < n && 6 + i * 5 + 5 <= p.size(); ++i) {
    const uint8_t* e = p.data() + 6 + i * 5;
    out.emplace_back(uint32_t(e[0]) | uint32_t(e[1]) << 8 | uint32_t(e[2]) << 16 | uint32_t(e[3]) << 24, e[4]);
  }
  return out;
}

inline Bytes LoginFrame(uint32_t uid, uint8_t state, uint8_t kind = 1) {
  kernel::ptl::PtlLoginFast req;
  req.Code = 7;
  req.Kind = kind;
  req.UID = uid;
  req.State = state;
  req.Spare3 = 0x0102030405060708ULL;
  return *req.Pack();
}

inline Bytes HeartbeatFrame(uint32_t uid) {
  auto p = protocol::NewPacket(kernel::ptl::kCmdHeartbeat);
  p.WriteUint16(200);
  p.WriteUint32(uid);
  return *p.PackBytes();
}

inline Bytes TestFrame(uint8_t kind) {
  kernel::ptl::PtlTesst t;
  t.Kind = kind;
  return *t.Pack();
}

// A user notice (20230606) as a client sends it: code 1, both texts and a
// tail the relays must carry along.
inline Bytes UserNoticeFrame(uint32_t a, uint32_t b, uint8_t kind, uint8_t value = 0) {
  auto p = protocol::NewPacket(kernel::ptl::kCmdSyncUser);
  p.WriteUint16(1);
  p.WriteUint32(a);
  p.WriteUint32(b);
  p.WriteUint32(0);
  p.WriteBool(false);
  p.WriteUint16(0);
  p.WriteUint8(kind);
  p.WriteUint8(value);
  p.WriteString("x");
  p.WriteString("");
  p.WriteString("tail");
  return *p.PackBytes();
}

// A message status report (20230615) of the reporter.
inline Bytes StatusReportFrame(uint8_t kind, uint32_t gid, uint32_t reporter, uint32_t status,
                               const std::vector<kernel::ptl::MidSendUIDPair>& entries) {
  auto p = protocol::NewPacket(kernel::ptl::kCmdMessageStatusReport);
  p.WriteUint16(1);
  p.WriteUint8(kind);
  p.WriteUint32(gid);
  p.WriteUint32(reporter);
  p.WriteUint8(0);
  p.WriteUint32(status);
  p.WriteUint16(static_cast<uint16_t>(entries.size()));
  for (const auto& e : entries) {
    p.WriteUint64(e.MID);
    p.WriteUint32(e.SendUID);
  }
  return *p.PackBytes();
}

// A blocking loopback client.
class Client {
 public:
  explicit Client(uint16_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Ok() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Send(const Bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads one frame; nullopt on time-out, end of stream or error (Closed()
  // tells which).
  std::optional<Bytes> Read(std::chrono::milliseconds timeout = 3s) {
    Bytes f(10);
    if (!ReadExact(f.data(), 10, timeout)) return std::nullopt;
    size_t total = f[0] | f[1] << 8;
    if (total < 14) return std::nullopt;
    f.resize(total);
    if (!ReadExact(f.data() + 10, total - 10, timeout)) return std::nullopt;
    return f;
  }

  // The next frame of command cmd, skipping others (state lists and the like).
  std::optional<Bytes> ReadCmd(uint32_t cmd, std::chrono::milliseconds timeout = 3s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto f = Read(left);
      if (!f) return std::nullopt;
      if (FrameCmd(*f) == cmd) return f;
    }
  }

  // True when the server closed the connection within the time-out (frames
  // that arrive before are skipped).
  bool WaitClosed(std::chrono::milliseconds timeout = 3s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    uint8_t buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
  }

  // Nothing arrives within the time (the connection stays open and silent).
  bool Silent(std::chrono::milliseconds d) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
  }

  int Fd() const { return fd_; }

 private:
  bool ReadExact(uint8_t* dst, size_t n, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    size_t got = 0;
    while (got < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t r = ::recv(fd_, dst + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  int fd_ = -1;
};

// A Kernel running in this process on a free port (of 127.0.0.1 unless addr
// says otherwise), with empty lists, hooks and trackers; stopped (module stop)
// at the end.
class RunningKernel {
 public:
  explicit RunningKernel(kernel::KernelTimings t = ShortTimings(), std::string addr = "127.0.0.1:0") {
    kernel::SetTimingsForTest(t);
    kernel::UserList().ResetForTest();
    kernel::GroupList().ResetForTest();
    kernel::ResetOnlineStatsForTest();
    thread_ = std::thread([addr] { kernel::StartServer(addr); });
    WaitUntil([] { return kernel::ListenPort() != 0 && kernel::IsRunning(); });
    port_ = kernel::ListenPort();
  }
  ~RunningKernel() {
    kernel::KernelStop();
    if (thread_.joinable()) thread_.join();
    // Let the closing steps of this run's connections finish.
    WaitUntil([] { return kernel::UserList().GetOnlineCount() == 0; });
    kernel::ResetHooksForTest();
    kernel::SetTimingsForTest({});
  }
  uint16_t Port() const { return port_; }

  static kernel::KernelTimings ShortTimings() {
    kernel::KernelTimings t;
    t.graceful = 500ms;
    t.statePeriod = 200ms;
    return t;
  }

 private:
  std::thread thread_;
  uint16_t port_ = 0;
};

// Logs a client in as uid and returns the answer frame.
inline std::optional<Bytes> Login(Client& c, uint32_t uid, uint8_t state = 1, uint8_t kind = 1) {
  if (!c.Send(LoginFrame(uid, state, kind))) return std::nullopt;
  return c.ReadCmd(kernel::ptl::kCmdLoginFast);
}

}  // namespace kvtest
