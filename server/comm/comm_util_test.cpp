/*
 * Exercises the port probe against real sockets and Spawn against real programs such as sh, grep
 * and sleep. Probe calls that may end the process run in a child through RunInChild, which hands
 * back the exit code and the printed text. The Spawn tests check results, captured output,
 * inherited signal state, time-outs and detached starts, and need those programs on PATH.
 */
#include "server/comm/comm_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/io/tcp.h"
#include "platform/io/tcp_test_util.h"
#include "server/comm/comm_file.h"
#include "server/comm/comm_test_util.h"

namespace comm {
namespace {

using platform::io::testutil::PortOf;

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A plain IPv4 socket bound without SO_REUSEADDR: fails while anything holds the port.
int BindPlain(int port, bool listen) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  // Port 0 lets the kernel choose a free port, which PortOf reads back later.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listen && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Must match the text in CheckPortAvailability byte for byte, colour codes included, so a change
// there needs the same change here.
std::string FailedLine(std::string_view name, std::string_view addr) {
  return fmt::format("\n\33[31m[FAILED]\33[0m {} Service: Port \33[33m{}\33[31m is already in use.\33[0m\n", name,
                     addr);
}

TEST(PortProbe, BusyPortPrintsFailedLineAndExits1) {
  auto dual = platform::io::ListenTCP(":0");
  ASSERT_TRUE(dual.has_value()) << dual.error().Text();
  int v4 = BindPlain(0, true);
  ASSERT_GE(v4, 0);
  // The probe has to fail against both a listener made by ListenTCP and a plain IPv4 one bound to
  // loopback only.
  for (int holder : {*dual, v4}) {
    std::string addr = fmt::format(":{}", PortOf(holder));
    // A failed probe ends its process, so it must not run in the test process itself.
    auto r = kvtest::RunInChild([&] { CheckPortAvailability(addr, "Manager"); });
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, FailedLine("Manager", addr));
  }
  ::close(*dual);
  ::close(v4);
}

TEST(PortProbe, TimeWaitCountsAsFreeAndNothingStaysOpen) {
  auto lis = platform::io::ListenTCP(":0");
  ASSERT_TRUE(lis.has_value());
  int port = PortOf(*lis);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int served = ::accept4(*lis, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(served, 0);
  ::close(served);  // the server side closes first and so keeps TIME_WAIT
  char c;
  // Reading 0 proves that the server's close has reached the client before the client closes,
  // which fixes which side ends in TIME_WAIT.
  ASSERT_EQ(::read(client, &c, 1), 0);
  ::close(client);
  ::close(*lis);
  // Confirms the setup: without SO_REUSEADDR the bind must fail here, or the probe below would
  // prove nothing.
  int plain = BindPlain(port, false);
  if (plain >= 0) ::close(plain);
  ASSERT_LT(plain, 0) << "expected the port to be held in TIME_WAIT";

  std::string addr = fmt::format(":{}", port);
  auto r = kvtest::RunInChild([&] { CheckPortAvailability(addr, "Kernel"); });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");

  // In this process: the probe of a free port returns and leaves no listener.
  auto spare = platform::io::ListenTCP(":0");
  ASSERT_TRUE(spare.has_value());
  // The number is read while the socket is open; closing it then frees the port for the probe.
  int freePort = PortOf(*spare);
  ::close(*spare);
  CheckPortAvailability(fmt::format(":{}", freePort), "Login");
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in b = Loopback(freePort);
  // With no listener left behind, the connection is refused.
  EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
  ::close(probe);
}

TEST(Spawn, ExitStatusesAndStartFailures) {
  struct Row {
    std::vector<std::string> argv;
    std::string err;
    int exitCode;  // -1: the program did not run to an exit
  };
  // The rows separate a normal exit, a non-zero exit, a shell that kills itself, a name missing
  // from PATH and a path that does not exist. Only the first three start a program, and the signal
  // still leaves exitCode at -1.
  const Row rows[] = {
      {{"true"}, "", 0},
      {{"sh", "-c", "exit 3"}, "exit status 3", 3},
      {{"sh", "-c", "kill -TERM $$"}, "signal: terminated", -1},
      {{"kv-no-such-program"}, "exec: \"kv-no-such-program\": executable file not found in $PATH", -1},
      {{"/nonexistent/kv"}, "fork/exec /nonexistent/kv: no such file or directory", -1},
  };
  for (const Row& r : rows) {
    SpawnResult got = Spawn(r.argv);
    EXPECT_EQ(got.err.Text(), r.err) << r.argv[0];
    EXPECT_EQ(got.exitCode, r.exitCode) << r.argv[0];
  }
}

TEST(Spawn, CapturesOutput) {
  std::vector<std::string> argv = {"sh", "-c", "echo out; echo err >&2; exit 2"};
  // The line written to stderr goes to /dev/null and must not show up in output.
  SpawnResult only = Spawn(argv, {.captureStdout = true});
  EXPECT_EQ(only.output, "out\n");
  EXPECT_EQ(only.err.Text(), "exit status 2");
  // Both streams share one pipe, so the lines arrive in the order they were written.
  SpawnResult both = Spawn(argv, {.captureStdout = true, .captureStderr = true});
  EXPECT_EQ(both.output, "out\nerr\n");
  // Beyond the limit output is read and dropped: the child never blocks on it.
  SpawnResult capped = Spawn({"sh", "-c", "head -c 1000000 /dev/zero >&2; echo done >&2"},
                             {.timeout = std::chrono::seconds(20), .captureStderr = true, .maxOutput = 1000});
  EXPECT_FALSE(capped.err) << capped.err.Text();
  // Only the first 1000 zero bytes are kept; the rest and the final "done" are dropped, yet the
  // program still finishes with status 0.
  EXPECT_EQ(capped.output, std::string(1000, '\0'));
}

TEST(Spawn, ChildStartsWithCleanSignals) {
  // A child inherits the signal mask and ignored signals of the thread that starts it, so this
  // thread first takes on the state that Spawn has to undo.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  // /proc/self is resolved by grep, so the lines describe the spawned process and not the test.
  SpawnResult r = Spawn({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, {.captureStdout = true});
  ::signal(SIGPIPE, oldPipe);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.err.Ok()) << r.err.Text();
  EXPECT_NE(r.output.find("SigBlk:\t0000000000000000"), std::string::npos) << r.output;
  size_t ign = r.output.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  // "SigIgn:" and the tab take 8 characters, followed by 16 hexadecimal digits.
  uint64_t mask = std::stoull(r.output.substr(ign + 8, 16), nullptr, 16);
  // Signal n is bit n-1 of the mask; SIGPIPE is 13 on Linux, so bit 12 must be clear.
  EXPECT_EQ(mask & (uint64_t{1} << (SIGPIPE - 1)), 0u) << r.output;
}

TEST(Spawn, TimeoutKills) {
  auto start = std::chrono::steady_clock::now();
  SpawnResult r = Spawn({"sleep", "30"}, {.timeout = std::chrono::milliseconds(100)});
  EXPECT_EQ(r.err.Text(), "signal: killed");
  // Far above the 100 ms limit to allow for a slow machine, but well below the 30 seconds an
  // unkilled sleep would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A detached start returns while the program still runs; only a failure to
// start is reported.
TEST(Spawn, DetachedReturnsOnceStarted) {
  std::string dir = ::testing::TempDir() + "kvspawn.XXXXXX";
  // mkdtemp replaces the X's inside dir itself, so the paths below must be built after it.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string gate = dir + "/go", done = dir + "/done";
  // After sh -c and the script, the next arguments become $0 and $1: the child waits for gate and
  // then creates done.
  SpawnResult r = Spawn({"sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done; touch \"$1\"", gate, done},
                        {.detach = true});
  ASSERT_TRUE(r.err.Ok()) << r.err.Text();
  // Cannot exist yet, because the child waits for gate, which is created only on the next line.
  EXPECT_FALSE(FileExist(done));
  { std::ofstream(gate).put('x'); }
  // Waits up to about 5 seconds, 500 rounds of 10 ms, since nothing signals the end of a detached
  // program.
  for (int i = 0; i < 500 && !FileExist(done); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(FileExist(done));
  EXPECT_EQ(Spawn({"kv-no-such-program"}, {.detach = true}).err.Text(),
            "exec: \"kv-no-such-program\": executable file not found in $PATH");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace comm
