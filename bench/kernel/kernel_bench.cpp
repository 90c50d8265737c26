// Kernel load generator.
//
// One process runs the Kernel on a loopback port; child processes (forked
// before any thread starts) hold the client connections, spread over several
// 127.0.0.x source addresses, each logging in as its own user and reading
// everything the server sends. Figures, in one run:
//   - connections held after login,
//   - server memory per connection (RSS growth / connections),
//   - time for one packet pushed to a 1 000-, 2 000- and 10 000-member
//     online group to reach every member (p50, p99 over the pushes),
//   - time for a notice that a client sends to be relayed to every online
//     client (department notices go to everyone),
//   - sustained fan-out (packets delivered per second).
// The machine's load average is printed before and after: other work on the
// machine slows every figure.
// A process may hold at most as many descriptors as its hard limit allows, so
// the server's own limit caps the connections; the figure says how many it held.
//
// Usage: kernel_bench [connections] [pushes] [connections per client process]
// Every client process reads its connections on one thread, so its share is
// part of the time to reach everyone: fewer per process, less of it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/io/io.h"
#include "server/comm/comm_log.h"
#include "server/kernel/group_list.h"
#include "server/kernel/kernel_push.h"
#include "server/kernel/ptl/ptl.h"
#include "server/kernel/svr_kernel.h"
#include "server/kernel/user_list.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kPushCmd = kernel::ptl::kCmdAction;  // a server-to-client packet
constexpr int kMaxSeq = 1 << 16;
constexpr int kDefaultPerChild = 2500;
constexpr int kConnectsInFlight = 200;  // per client process: keeps the accept backlog short
constexpr int kSourceAddrs = 8;
constexpr uint32_t kGroupID = 4242;
constexpr std::size_t kGroupSizes[] = {1000, 2000, 10000};

// Counters the children update and the parent reads (shared mapping made
// before the fork).
struct Shared {
  std::atomic<uint64_t> loggedIn;
  std::atomic<uint64_t> closed;
  std::atomic<uint64_t> pushesReceived;
  std::atomic<int> stop;
  std::atomic<uint64_t> received[kMaxSeq];
  std::atomic<uint64_t> maxLatencyNs[kMaxSeq];
};

int64_t MonoNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// ---- child: the clients ----

struct ClientSock {
  int fd = -1;
  uint32_t uid = 0;
  bool connected = false;
  bool loggedIn = false;
  std::vector<uint8_t> in;
};

// True for a login answer.
bool HandleFrame(Shared& sh, const uint8_t* f, size_t n) {
  uint32_t cmd;
  std::memcpy(&cmd, f + 6, 4);
  if (cmd == kernel::ptl::kCmdLoginFast) {
    sh.loggedIn.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // Pushes and relayed notices carry the send time and a sequence number.
  if ((cmd == kPushCmd || cmd == kernel::ptl::kCmdSyncDept) && n >= 10 + 2 + 8 + 4 + 4) {
    int64_t sent;
    uint32_t seq;
    std::memcpy(&sent, f + 12, 8);
    std::memcpy(&seq, f + 20, 4);
    auto lat = static_cast<uint64_t>(std::max<int64_t>(0, MonoNs() - sent));
    seq %= kMaxSeq;
    sh.received[seq].fetch_add(1, std::memory_order_relaxed);
    auto& m = sh.maxLatencyNs[seq];
    uint64_t cur = m.load(std::memory_order_relaxed);
    while (lat > cur && !m.compare_exchange_weak(cur, lat, std::memory_order_relaxed)) {
    }
    sh.pushesReceived.fetch_add(1, std::memory_order_relaxed);
  }
  return false;
}

void SendAll(int fd, const std::vector<uint8_t>& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += size_t(n);
    } else if (n < 0 && errno == EAGAIN) {
      std::this_thread::sleep_for(1ms);
    } else {
      return;
    }
  }
}

[[noreturn]] void ChildMain(Shared& sh, int startFd, int index, int count, uint32_t firstUID) {
  uint16_t port = 0;
  if (::read(startFd, &port, sizeof port) != sizeof port) ::_exit(1);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<ClientSock> socks(static_cast<size_t>(count));
  int next = 0;      // the next client to connect
  int inFlight = 0;  // connecting or waiting for the login answer
  auto connectOne = [&](int i) {
    auto& s = socks[size_t(i)];
    s.uid = firstUID + uint32_t(i);
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) return;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(0x7F000002u + uint32_t((index + i) % kSourceAddrs));  // 127.0.0.2 ...
    ::bind(s.fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(s.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u32 = uint32_t(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
    ++inFlight;
  };
  std::vector<epoll_event> evs(1024);
  std::vector<uint8_t> buf(1 << 16);
  auto lastBeat = Clock::now();
  while (!sh.stop.load()) {
    while (next < count && inFlight < kConnectsInFlight) connectOne(next++);
    int n = ::epoll_wait(ep, evs.data(), int(evs.size()), 10);
    for (int k = 0; k < n; ++k) {
      auto& s = socks[evs[size_t(k)].data.u32];
      if (s.fd < 0) continue;
      if (!s.connected && (evs[size_t(k)].events & EPOLLOUT)) {
        s.connected = true;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = evs[size_t(k)].data.u32;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
        kernel::ptl::PtlLoginFast req;
        req.Kind = 1;
        req.UID = s.uid;
        req.State = 1;
        SendAll(s.fd, *req.Pack());
      }
      if (!(evs[size_t(k)].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
      for (;;) {
        ssize_t got = ::recv(s.fd, buf.data(), buf.size(), 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
          ::close(s.fd);
          s.fd = -1;
          if (!s.loggedIn) --inFlight;
          sh.closed.fetch_add(1);
          break;
        }
        if (got < 0) break;
        s.in.insert(s.in.end(), buf.data(), buf.data() + got);
        size_t off = 0;
        while (s.in.size() - off >= 10) {
          size_t total = s.in[off] | s.in[off + 1] << 8;
          if (total < 14 || s.in.size() - off < total) break;
          if (HandleFrame(sh, s.in.data() + off, total) && !s.loggedIn) {
            s.loggedIn = true;
            --inFlight;
          }
          off += total;
        }
        s.in.erase(s.in.begin(), s.in.begin() + long(off));
      }
    }
    if (Clock::now() - lastBeat > 30s) {
      lastBeat = Clock::now();
      for (auto& s : socks) {
        if (s.fd < 0 || !s.connected) continue;
        auto p = protocol::NewPacket(kernel::ptl::kCmdHeartbeat);
        p.WriteUint16(200);
        p.WriteUint32(s.uid);
        SendAll(s.fd, *p.PackBytes());
      }
    }
  }
  ::_exit(0);
}

// ---- parent: the server and the measurements ----

protocol::Frame PushFrame(uint32_t seq, uint32_t cmd = kPushCmd) {
  auto p = protocol::NewPacket(cmd);
  p.WriteUint16(200);
  p.WriteUint64(static_cast<uint64_t>(MonoNs()));
  p.WriteUint32(seq);
  return p.PackBytes();
}

// One packet to every online member of the group, as a group message is
// delivered: one shared frame, muted members left out.
std::size_t PushToGroup(const protocol::Frame& frame) {
  auto g = kernel::GetGroupMembersFromCache(kGroupID);
  if (!g) return 0;
  return kernel::DispatchToUsersMap(g->members, 0, 0, &g->muted, frame).delivered;
}

// The same delivery collected first and handed to the parallel fan-out.
std::size_t PushToGroupParallel(const protocol::Frame& frame) {
  auto g = kernel::GetGroupMembersFromCache(kGroupID);
  if (!g) return 0;
  std::vector<kernel::ClientConnPtr> conns;
  conns.reserve(g->members.size());
  for (uint32_t uid : g->members) {
    if (g->muted.contains(uid)) continue;
    for (auto& c : kernel::UserList().FindUser(uid)) conns.push_back(std::move(c));
  }
  kernel::SendToConns(conns, frame);
  return conns.size();
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A plain client connection of the parent (never logged in: relays act for
// any connection).
int ConnectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p / 100.0 * double(v.size())))];
}

template <class P>
bool WaitFor(P pred, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  // The server holds one descriptor per connection, plus a few of its own.
  long serverCap = long(lim.rlim_cur) - 200;
  long wanted = argc > 1 ? std::atol(argv[1]) : 100000;
  int pushes = argc > 2 ? std::atoi(argv[2]) : 200;
  long conns = std::min(wanted, serverCap);
  int perChild = std::max(1, argc > 3 ? std::atoi(argv[3]) : kDefaultPerChild);
  int children = int((conns + perChild - 1) / perChild);
  std::printf("kernel_bench: descriptor limit %lu per process; asked %ld connections, server can hold %ld; %d client processes\n",
              static_cast<unsigned long>(lim.rlim_cur), wanted, serverCap, children);
  std::printf("load average before: %s (%u cores)\n", LoadAverage().c_str(), std::thread::hardware_concurrency());

  auto* sh = static_cast<Shared*>(
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (sh == MAP_FAILED) return 1;
  std::memset(static_cast<void*>(sh), 0, sizeof(Shared));

  std::vector<int> startPipes;
  std::vector<pid_t> pids;
  for (int i = 0; i < children; ++i) {
    int p[2];
    if (::pipe(p) != 0) return 1;
    int count = int(std::min<long>(perChild, conns - long(i) * perChild));
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[1]);
      ChildMain(*sh, p[0], i, count, uint32_t(i) * uint32_t(perChild) + 1);
    }
    ::close(p[0]);
    startPipes.push_back(p[1]);
    pids.push_back(pid);
  }

  std::thread server([] { kernel::StartServer("127.0.0.1:0"); });
  WaitFor([] { return kernel::ListenPort() != 0; }, 10s);
  uint16_t port = kernel::ListenPort();
  platform::io::PostWork([] {});  // the worker pool is part of the baseline
  std::this_thread::sleep_for(300ms);
  long rss0 = RssKiB();

  auto t0 = Clock::now();
  for (int fd : startPipes) {
    if (::write(fd, &port, sizeof port) != sizeof port) return 1;
  }
  // Until every client is logged in, or no progress for 10 s.
  uint64_t last = 0;
  auto lastChange = Clock::now();
  while (sh->loggedIn.load() < uint64_t(conns) && Clock::now() - lastChange < 10s) {
    std::this_thread::sleep_for(50ms);
    if (sh->loggedIn.load() != last) {
      last = sh->loggedIn.load();
      lastChange = Clock::now();
    }
  }
  double loginSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(5s);  // the state batches of the logins settle
  std::size_t held = kernel::UserList().GetOnlineCount();
  long rss1 = RssKiB();
  std::printf("connections held after login: %zu (clients logged in %lu, failed or closed %lu) in %.1f s\n", held,
              static_cast<unsigned long>(sh->loggedIn.load()), static_cast<unsigned long>(sh->closed.load()),
              loginSecs);
  if (held > 0) {
    std::printf("server memory per connection: %.2f KiB (RSS %ld KiB -> %ld KiB)\n", double(rss1 - rss0) / double(held),
                rss0, rss1);
  }

  // Group push latency, one group size after the other. Members are spread
  // evenly over the users, so that every client process reads its share.
  struct Way {
    const char* name;
    std::size_t (*push)(const protocol::Frame&);
  } ways[] = {{"member by member (DispatchToUsersMap)", PushToGroup},
              {"collected, then SendToConns", PushToGroupParallel}};
  uint32_t nextSeq = 0;
  std::vector<uint32_t> members;
  for (std::size_t size : kGroupSizes) {
    if (size > held) break;
    members.clear();
    uint32_t step = std::max<uint32_t>(1, uint32_t(conns / long(size)));
    for (uint32_t uid = 1; uid <= uint32_t(conns) && members.size() < size; uid += step) members.push_back(uid);
    kernel::SetGroupMembersToCache(kGroupID, members, {});
    for (auto& way : ways) {
      std::vector<double> reachAll, sendLoop;
      int incomplete = 0;
      for (int i = 0; i < pushes; ++i) {
        uint32_t seq = nextSeq++ % kMaxSeq;
        auto s0 = Clock::now();
        std::size_t sent = way.push(PushFrame(seq));
        sendLoop.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
        if (!WaitFor([&] { return sh->received[seq].load() >= sent; }, 2s)) ++incomplete;
        reachAll.push_back(double(sh->maxLatencyNs[seq].load()) / 1e6);
        std::this_thread::sleep_for(5ms);
      }
      std::printf("push to a %zu-member online group, %s, time to reach every member over %d pushes: p50 %.2f ms, p99 %.2f ms, max %.2f ms%s\n",
                  members.size(), way.name, pushes, Percentile(reachAll, 50), Percentile(reachAll, 99),
                  Percentile(reachAll, 100), incomplete ? " (some pushes did not reach every member within 2 s)" : "");
      std::printf("  of which the caller's time to queue or write it on every connection: p50 %.2f ms, p99 %.2f ms\n",
                  Percentile(sendLoop, 50), Percentile(sendLoop, 99));
    }
  }

  // A notice sent by a client and relayed by the Kernel to every online
  // client, measured from before the client's send.
  if (int fd = ConnectTo(port); fd >= 0) {
    std::size_t online = kernel::UserList().GetOnlineCount();
    std::vector<double> reachAll;
    int incomplete = 0;
    for (int i = 0; i < pushes; ++i) {
      uint32_t seq = nextSeq++ % kMaxSeq;
      SendAll(fd, *PushFrame(seq, kernel::ptl::kCmdSyncDept));
      if (!WaitFor([&] { return sh->received[seq].load() >= online; }, 2s)) ++incomplete;
      reachAll.push_back(double(sh->maxLatencyNs[seq].load()) / 1e6);
      std::this_thread::sleep_for(5ms);
    }
    std::printf("notice relayed to all %zu online clients, time to reach every client over %d notices: p50 %.2f ms, p99 %.2f ms, max %.2f ms%s\n",
                online, pushes, Percentile(reachAll, 50), Percentile(reachAll, 99), Percentile(reachAll, 100),
                incomplete ? " (some notices did not reach every client within 2 s)" : "");
    ::close(fd);
  }

  // Sustained fan-out: bursts of 64 packets (half the queue), each burst
  // delivered before the next, for 5 s.
  uint64_t before = sh->pushesReceived.load();
  uint64_t expected = before;
  auto f0 = Clock::now();
  uint32_t seq = nextSeq;
  std::size_t framesPushed = 0;
  while (Clock::now() - f0 < 5s) {
    for (int b = 0; b < 64; ++b) {
      expected += PushToGroupParallel(PushFrame(seq++ % kMaxSeq));
      ++framesPushed;
    }
    if (!WaitFor([&] { return sh->pushesReceived.load() >= expected; }, 5s)) break;
  }
  double secs = std::chrono::duration<double>(Clock::now() - f0).count();
  uint64_t delivered = sh->pushesReceived.load() - before;
  std::printf("sustained fan-out: %.0f packets delivered per second (%zu group pushes of %zu members in %.1f s; %.0f pushes/s)\n",
              double(delivered) / secs, framesPushed, members.size(), secs, double(framesPushed) / secs);
  std::printf("connections that failed or were closed during the run: %lu\n", static_cast<unsigned long>(sh->closed.load()));
  std::printf("load average after: %s\n", LoadAverage().c_str());

  sh->stop = 1;
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  kernel::KernelStop();
  server.join();
  WaitFor([] { return kernel::UserList().GetOnlineCount() == 0; }, 10s);
  // Connection tasks may still be running on the shared threads: end without
  // running static destructors under them.
  comm::Exit(0);
}
