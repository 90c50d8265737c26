// One stream from a fake desktop to a fake viewer through the repeater,
// against a direct loopback connection carrying the same stream, in rounds
// that alternate between the two. Prints each round, the best of each path
// and their ratio.
//   kv_repeater_throughput [bytes] [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "server/repeater/listener.h"

namespace {

using Clock = std::chrono::steady_clock;
// Caps each send and each receive in Stream, so both paths are measured with the same buffer size.
constexpr std::size_t kChunk = 128 * 1024;

// Prints the text for the current errno, so call it straight after the failing call. It ends the
// whole process, even with the writer or serving thread still running, so callers have no error
// path.
[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
  return fd;
}

void SendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // With MSG_NOSIGNAL a closed peer shows up as an error that reaches Die, instead of a SIGPIPE
    // that would kill the process silently.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) Die("send");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void RecvExactly(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // A result of 0 means the peer closed before n bytes came, which is as fatal here as an error.
    if (r <= 0) Die("recv");
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

// Writes `bytes` on `from` while reading them from `to`; seconds from the
// first write to the last byte read.
double Stream(int from, int to, uint64_t bytes) {
  std::vector<char> out(kChunk, 'k');
  auto start = Clock::now();
  // Writing needs its own thread: once the socket buffers fill, send blocks until someone reads,
  // so one thread doing both in turn would hang on a large stream.
  std::thread writer([&] {
    for (uint64_t left = bytes; left > 0;) {
      // The last piece may be short: 300000 bytes go out as 131072, 131072 and 37856.
      std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, kChunk));
      SendAll(from, out.data(), n);
      left -= n;
    }
  });
  std::vector<char> in(kChunk);
  for (uint64_t left = bytes; left > 0;) {
    ssize_t r = ::recv(to, in.data(), static_cast<std::size_t>(std::min<uint64_t>(left, kChunk)), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) Die("recv stream");
    left -= static_cast<uint64_t>(r);
  }
  // Taken before the join, so thread teardown is not timed.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  return secs;
}

double Direct(uint64_t bytes) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in `a` is still 0, so the kernel picks a free one and getsockname writes it back for
  // Connect.
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Die("listen");
  }
  // The kernel completes the handshake into the listen backlog, so connecting before accept on the
  // same thread does not deadlock.
  int sender = Connect(ntohs(a.sin_port));
  int receiver = ::accept(lfd, nullptr, nullptr);
  if (receiver < 0) Die("accept");
  double secs = Stream(sender, receiver, bytes);
  ::close(sender);
  ::close(receiver);
  ::close(lfd);
  return secs;
}

double ThroughRepeater(repeater::Repeater& rep, int64_t id, uint64_t bytes) {
  std::string block = "ID:" + std::to_string(id);
  // Pads the ID with NULs to the fixed block size; id 3 becomes "ID:3" followed by zeros.
  block.resize(repeater::kIDBlockSize, '\0');
  auto port = static_cast<uint16_t>(rep.Port());

  int desktop = Connect(port);
  // The viewer connects only after the manager reports this ID as waiting, which fixes the order
  // of the two sides.
  SendAll(desktop, block.data(), block.size());
  while (!rep.Manager()->IsWaiting(id, true)) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  int viewer = Connect(port);
  char greeting[12];
  // The greeting must be drained here, or Stream would count its 12 bytes as payload and stop 12
  // bytes early.
  RecvExactly(viewer, greeting, sizeof greeting);
  // Timing starts only once the ID has stopped waiting, which keeps the polling out of the result.
  SendAll(viewer, block.data(), block.size());
  while (rep.Manager()->IsWaiting(id, true)) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  double secs = Stream(desktop, viewer, bytes);
  ::close(desktop);
  ::close(viewer);
  return secs;
}

double GiBps(uint64_t bytes, double secs) { return static_cast<double>(bytes) / secs / (1024.0 * 1024 * 1024); }

}  // namespace

int main(int argc, char** argv) {
  uint64_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (uint64_t{2} << 30);
  // Text that atoi cannot parse gives 0, which is raised to one round.
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

  auto manager = repeater::NewSessionManager();
  auto rep = repeater::New(0, manager, {});
  if (auto err = rep->Start()) {
    std::fprintf(stderr, "repeater: %s\n", err.Text().c_str());
    return 1;
  }
  // Serve gets its own thread because this one drives the rounds.
  std::thread serving([rep] { rep->Serve(); });

  std::printf("repeater throughput: %.2f GiB per stream over loopback, %d rounds, %u cores\n",
              static_cast<double>(bytes) / (1024.0 * 1024 * 1024), rounds, std::thread::hardware_concurrency());
  double bestDirect = 0;
  double bestRelay = 0;
  for (int r = 1; r <= rounds; ++r) {
    double direct = GiBps(bytes, Direct(bytes));
    // The round number serves as the ID, so no two rounds share one.
    double relay = GiBps(bytes, ThroughRepeater(*rep, r, bytes));
    // The bests may come from different rounds: direct 10 and 8 with relay 5 and 6 gives 50 % and
    // 75 % per round, but 60 % overall.
    bestDirect = std::max(bestDirect, direct);
    bestRelay = std::max(bestRelay, relay);
    std::printf("  round %d: direct %.2f GiB/s   through repeater %.2f GiB/s   (%.0f %%)\n", r, direct, relay,
                100 * relay / direct);
    std::fflush(stdout);
  }
  std::printf("best: direct %.2f GiB/s   through repeater %.2f GiB/s   ratio %.0f %% (aim 80 %%)\n", bestDirect,
              bestRelay, 100 * bestRelay / bestDirect);

  // Stop comes before the join, which waits for Serve to return; the manager is cleaned only after
  // that thread has ended.
  rep->Stop();
  serving.join();
  manager->Clean();
  return 0;
}
