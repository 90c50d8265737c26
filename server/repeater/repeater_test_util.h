// Loopback peers and a running repeater for the tests of this folder.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "server/repeater/listener.h"

namespace repeater::testing {

using namespace std::chrono_literals;

// Polls cond every few milliseconds; false when it is still false after the limit.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The text padded with NUL bytes to a whole ID block.
inline std::string Block(std::string_view text) {
  std::string b(text);
  b.resize(kIDBlockSize, '\0');
  return b;
}

inline std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A blocking loopback client standing in for a viewer or a desktop. Every
// read gives up after `timeout`, so a test never hangs.
class Peer {
 public:
  explicit Peer(uint16_t port, std::chrono::milliseconds timeout = 5s) : timeout_(timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool Connected() const { return connected_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Small kernel buffers, so that what is in flight stays small too.
  void ShrinkBuffers(int bytes) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }

  // Sends from `data` without blocking until the connection takes nothing
  // more for `stall`, or all of it has gone; the number of bytes sent.
  std::size_t SendUntilStalled(std::string_view data, std::chrono::milliseconds stall) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd_, data.data() + sent, std::min<std::size_t>(65536, data.size() - sent),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(stall.count())) == 0) break;
    }
    return sent;
  }

  // Up to n bytes: fewer at end of stream, on an error or after the time-out.
  std::string Read(std::size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      if (!WaitReadable(timeout_)) break;
      ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }

  // True when nothing arrives within d (the connection stays open and silent).
  bool Silent(std::chrono::milliseconds d) { return !WaitReadable(d); }

  // True when the other side closes within the time-out; bytes that arrive
  // before the end are skipped.
  bool Closed() {
    char buf[4096];
    for (;;) {
      if (!WaitReadable(timeout_)) return false;
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return true;
    }
  }

  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void CloseNow() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool WaitReadable(std::chrono::milliseconds d) {
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(d.count()));
    } while (r < 0 && errno == EINTR);
    return r > 0;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::chrono::milliseconds timeout_;
};

// Short waits for loopback tests; the wait limits stay long unless a test
// shortens them.
inline Timing FastTiming() {
  Timing t;
  t.detectPause = 5ms;
  t.detectWindow = 150ms;
  t.greetingWrite = 2s;
  t.blockRead = 3s;
  t.keepAliveEvery = std::chrono::hours(1);
  t.keepAliveWrite = 1s;
  t.waitLimit = std::chrono::hours(1);
  t.dialTimeout = 3s;
  return t;
}

// A repeater on a free loopback port, serving on its own thread.
class Running {
 public:
  explicit Running(Options options = {FastTiming()}, int limit = kSessionLimit)
      : manager(std::make_shared<SessionManager>(limit)), rep(New(0, manager, std::move(options))) {
    auto err = rep->Start();
    EXPECT_FALSE(err) << err.Text();
    serving_ = std::thread([r = rep] { r->Serve(); });
  }
  ~Running() {
    rep->Stop();
    serving_.join();
    manager->Clean();
  }

  uint16_t Port() const { return static_cast<uint16_t>(rep->Port()); }

  // A desktop that has sent its ID block.
  std::unique_ptr<Peer> Desktop(int64_t id) {
    auto p = std::make_unique<Peer>(Port());
    EXPECT_TRUE(p->Send(Block(fmt::format("ID:{}", id))));
    return p;
  }
  // ... and is registered as waiting.
  std::unique_ptr<Peer> WaitingDesktop(int64_t id) {
    auto p = Desktop(id);
    EXPECT_TRUE(Eventually([&] { return manager->IsWaiting(id, true); }));
    return p;
  }

  // A viewer that has read the version text and sent its block.
  std::unique_ptr<Peer> Viewer(std::string_view blockText) {
    auto p = std::make_unique<Peer>(Port());
    EXPECT_EQ(p->Read(kGreetingText.size()), kGreetingText);
    EXPECT_TRUE(p->Send(Block(blockText)));
    return p;
  }

  std::shared_ptr<SessionManager> manager;
  std::shared_ptr<Repeater> rep;

 private:
  std::thread serving_;
};

// Sends `ab` from a to b and `ba` from b to a at the same time and checks
// that both arrive byte for byte.
inline void ExpectExchange(Peer& a, Peer& b, const std::string& ab, const std::string& ba) {
  std::thread ta([&] { EXPECT_TRUE(a.Send(ab)); });
  std::thread tb([&] { EXPECT_TRUE(b.Send(ba)); });
  std::string atB = b.Read(ab.size());
  std::string atA = a.Read(ba.size());
  ta.join();
  tb.join();
  EXPECT_TRUE(atB == ab) << "a->b got " << atB.size() << " of " << ab.size() << " bytes";
  EXPECT_TRUE(atA == ba) << "b->a got " << atA.size() << " of " << ba.size() << " bytes";
}

}  // namespace repeater::testing
