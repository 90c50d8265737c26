// The connection service with real clients on loopback: handshake, framing,
// deadlines, the sweep, back-pressure, maintenance and module restart.
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "server/comm/comm_maintenance.h"
#include "server/comm/module_manager.h"
#include "server/comm/panic.h"
#include "server/comm/safego.h"
#include "server/kernel/client_conn.h"
#include "server/kernel/kernel_login.h"
#include "server/kernel/kernel_test_util.h"
#include "server/kernel/state_cache.h"

namespace kernel {
namespace {

using namespace kvtest;

// Sends one shared 30 000-byte frame until `queued` frames wait behind a
// writer that the client does not drain.
void FillQueue(const ClientConnPtr& conn, std::size_t queued) {
  auto p = protocol::NewPacket(ptl::kCmdSyncDept);
  p.WriteString(std::string(30000, 'q'));
  protocol::Frame big = p.PackBytes();
  // Ends at the wanted depth, on a closed connection, or after 2000 sends of at least 1 ms each.
  // The caller is not told which, so it has to check when that matters.
  for (int i = 0; i < 2000 && conn->QueuedFrames() < queued && !conn->IsClosed(); ++i) {
    conn->Send(big);
    // Gives the writer time to move frames into the socket, so the count shows frames that are
    // really stuck.
    std::this_thread::sleep_for(1ms);
  }
}


TEST(KernelConnection, TestCommandAnswersAnyConnection) {
  RunningKernel k;
  Client c(k.Port());
  ASSERT_TRUE(c.Send(TestFrame(7)));
  auto f = c.ReadCmd(ptl::kCmdTesst);
  ASSERT_TRUE(f);
  // After three leading bytes come the 7 passed to TestFrame and seven zeros, low byte first.
  EXPECT_EQ(FramePayload(*f), (Bytes{0xC9, 0x00, 0x01, 0x07, 0, 0, 0, 0, 0, 0, 0}));
  // Not logged in: the connection is in no list.
  EXPECT_EQ(UserList().GetOnlineCount(), 0u);
}

TEST(KernelConnection, FramingErrorsEndTheConnectionAfterEarlierPacketsWereHandled) {
  // Patches only the two length bytes, low byte first: 13 becomes 0D 00 and 32768 becomes 00 80.
  // The rest of the frame stays valid, so the length alone causes the refusal.
  auto withLength = [](uint16_t total) {
    Bytes f = TestFrame(1);
    f[0] = total & 0xFF;
    f[1] = total >> 8;
    return f;
  };
  Bytes badMark = TestFrame(1);
  badMark[3] = 0;
  Bytes badFooter = TestFrame(1);
  badFooter.back() = 0;
  // 13 is one below the smallest frame of 14 bytes. The first three cases fail in the header
  // parse, the last only after the whole body has been read.
  struct Case {
    const char* name;
    Bytes frame;
    const char* logLine;
  } cases[] = {
      {"length 13", withLength(13), "Invalid protocol header from 127.0.0.1:"},
      {"length 32768", withLength(32768), "packet too large (>32KB)"},
      {"bad watermark", badMark, "invalid header watermark"},
      {"bad footer", badFooter, "Footer watermark validation failed! From 127.0.0.1:"},
  };
  // One Kernel serves all cases, so each case also shows that the listener outlived the bad
  // connection before it.
  RunningKernel k;
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture log;
    Client c(k.Port());
    ASSERT_TRUE(c.Send(TestFrame(3)));
    ASSERT_TRUE(c.ReadCmd(ptl::kCmdTesst));  // the valid packet before is answered
    ASSERT_TRUE(c.Send(tc.frame));
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_TRUE(WaitUntil([&] { return log.Has(tc.logLine); })) << log.Text();
  }
}

TEST(KernelConnection, IPv4ClientOfADualStackListenerIsReportedInPlainForm) {
  RunningKernel k(RunningKernel::ShortTimings(), ":0");  // one socket for both families
  LogCapture log;
  Client c(k.Port());  // over IPv4
  Bytes bad = TestFrame(1);
  bad[0] = 13;  // a length no frame has
  bad[1] = 0;
  ASSERT_TRUE(c.Send(bad));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return log.Has("Invalid protocol header from 127.0.0.1:"); })) << log.Text();
}

TEST(KernelConnection, FirstHeaderDeadlineOnlyBeforeTheFirstPacket) {
  auto t = RunningKernel::ShortTimings();
  // Short enough to expire within the 3 s waits below.
  t.firstHeader = 300ms;
  RunningKernel k(t);
  Client silent(k.Port());
  Client talked(k.Port());
  Client partial(k.Port());
  ASSERT_TRUE(talked.Send(TestFrame(1)));
  ASSERT_TRUE(talked.ReadCmd(ptl::kCmdTesst));
  // An incomplete header does not complete the read, so the deadline keeps running although bytes
  // have arrived.
  ASSERT_TRUE(partial.Send(Bytes{0x0E, 0x00, 0x1C}));  // 3 of the 10 header bytes
  EXPECT_TRUE(silent.WaitClosed(3s));
  EXPECT_TRUE(partial.WaitClosed(3s));
  // One complete packet, then silence without logging in: no limit.
  EXPECT_TRUE(talked.Silent(600ms));
  ASSERT_TRUE(talked.Send(TestFrame(2)));
  EXPECT_TRUE(talked.ReadCmd(ptl::kCmdTesst));
}

TEST(KernelConnection, UnknownAndServerOnlyCommandsAreIgnored) {
  RunningKernel k;
  Client c(k.Port());
  // Three ways to have no handler: a command only the server sends, one inside the table range
  // with an empty slot (20230614), and one below the range (1).
  for (uint32_t cmd : {ptl::kCmdBroadcastState, uint32_t{20230614}, uint32_t{1}}) {
    auto p = protocol::NewPacket(cmd);
    p.WriteUint32(5);
    ASSERT_TRUE(c.Send(*p.PackBytes()));
  }
  ASSERT_TRUE(c.Send(TestFrame(9)));
  // Reads whatever frame comes first. It has to be the answer to TestFrame(9), which proves that
  // the three ignored packets drew no reply and left the connection open.
  auto f = c.Read();
  ASSERT_TRUE(f);
  EXPECT_EQ(FrameCmd(*f), ptl::kCmdTesst);
}

TEST(KernelConnection, HeartbeatEchoAndWhichOnesProtectFromTheSweep) {
  RunningKernel k;
  Client c(k.Port());
  ASSERT_TRUE(Login(c, 42));
  auto conn = UserList().FindUser(42).at(0);
  // Each case is compared with the value the previous case left behind.
  auto before = conn->LastHeartbeat();

  // Every heartbeat is echoed, but only one that carries a uid counts as a sign of life. The
  // 14-byte frame is a header and a footer with no payload.
  struct Case {
    const char* name;
    Bytes frame;
    bool refreshes;
  } cases[] = {
      {"uid 0", HeartbeatFrame(0), false},
      {"14-byte frame", *protocol::NewPacket(ptl::kCmdHeartbeat).PackBytes(), false},
      {"uid set", HeartbeatFrame(42), true},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Moves the clock on, so that a refreshed heartbeat differs from the earlier value.
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(c.Send(tc.frame));
    auto echo = c.ReadCmd(ptl::kCmdHeartbeat);
    ASSERT_TRUE(echo);
    EXPECT_EQ(*echo, tc.frame);
    EXPECT_EQ(conn->LastHeartbeat() != before, tc.refreshes);
    before = conn->LastHeartbeat();
  }
}

TEST(KernelConnection, SweepClosesLoggedInConnectionsIdleFor70Seconds) {
  RunningKernel k;
  Client user(k.Port());
  Client unbound(k.Port());
  Client peer(k.Port());
  ASSERT_TRUE(Login(user, 8));
  ASSERT_TRUE(unbound.Send(TestFrame(1)));
  ASSERT_TRUE(unbound.ReadCmd(ptl::kCmdTesst));
  ASSERT_TRUE(peer.Send(LoginFrame(0, 0, ptl::kKindPeer)));
  // The peer login is handled on the worker pool, so the link appears some time after the send.
  ASSERT_TRUE(WaitUntil([] { return GetPeerLink() != nullptr; }));

  auto conn = UserList().FindUser(8).at(0);
  auto last = conn->LastHeartbeat();
  // The time is passed in, so no real waiting is needed: 69 s stays under the 70 s limit, and 70 s
  // reaches it exactly, which already closes.
  checkHeartbeatTimeout(last + 69s);
  EXPECT_FALSE(conn->IsClosed()) << "69 s idle survives";
  checkHeartbeatTimeout(last + 70s);
  EXPECT_TRUE(user.WaitClosed());  // no notice: the next thing is the close
  // The user leaves the list in the disconnect steps, which run on the worker pool after the
  // close.
  EXPECT_TRUE(WaitUntil([] { return !IsUserOnline(8); }));
  // Unbound connections and the peer link are not in the list.
  EXPECT_TRUE(unbound.Silent(100ms));
  EXPECT_TRUE(peer.Silent(100ms));
}

TEST(KernelConnection, SweepTimerRunsWithTheKernel) {
  auto t = RunningKernel::ShortTimings();
  t.sweepPeriod = 100ms;
  // With a tick each 100 ms, a client that sends no heartbeat is closed at about the third or
  // fourth tick, far inside the 3 s wait.
  t.idleLimit = 300ms;
  RunningKernel k(t);
  Client idle(k.Port());
  ASSERT_TRUE(Login(idle, 3));
  EXPECT_TRUE(idle.WaitClosed(3s));
}

TEST(KernelConnection, NonReadingClientIsClosedAt128QueuedFramesWhileSendersNeverWait) {
  RunningKernel k;
  // A receive buffer of 4096 bytes fills quickly, so frames soon back up on the server side.
  Client slow(k.Port(), 4096);
  ASSERT_TRUE(Login(slow, 77));
  auto conn = UserList().FindUser(77).at(0);

  // One 30 000-byte frame, shared by every send as a fan-out would.
  auto p = protocol::NewPacket(ptl::kCmdSyncDept);
  p.WriteString(std::string(30000, 'x'));
  protocol::Frame big = p.PackBytes();

  std::size_t maxQueued = 0;
  auto longest = std::chrono::nanoseconds::zero();
  // The bound ends the test with a failure instead of an endless loop if the connection is never
  // closed.
  for (int i = 0; i < 5000 && !conn->IsClosed(); ++i) {
    auto t0 = std::chrono::steady_clock::now();
    conn->Send(big);
    // Times each single Send, because one blocking call would be lost in an average.
    longest = std::max(longest, std::chrono::steady_clock::now() - t0);
    maxQueued = std::max(maxQueued, conn->QueuedFrames());
    if (i % 64 == 0) std::this_thread::sleep_for(1ms);  // let the writer fill the socket
  }
  EXPECT_TRUE(conn->IsClosed());
  // Equality checks both sides: the queue does fill up to the limit, and it never holds a frame
  // more.
  EXPECT_EQ(maxQueued, kSendQueueSize);
  EXPECT_LT(longest, 100ms);
  conn->Send(big);  // a closed connection drops, and returns
  EXPECT_EQ(conn->QueuedFrames(), 0u);
  EXPECT_TRUE(WaitUntil([] { return !IsUserOnline(77); }));
}

// A reader that keeps up only just: 48 to 64 frames wait all the time, so the
// queue never runs empty while thousands of frames pass through it.
TEST(KernelConnection, LastingBacklogKeepsTheQueueBoundedAndInOrder) {
  RunningKernel k;
  Client slow(k.Port(), 4096);
  ASSERT_TRUE(Login(slow, 79));
  auto conn = UserList().FindUser(79).at(0);
  int small = 4096;  // the server side's socket buffer too, so that frames wait in the queue early
  ::setsockopt(conn->Socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // Reads away what the login produced until nothing arrives for 100 ms, so the backlog starts
  // from an empty connection.
  while (slow.Read(100ms)) {
  }

  constexpr uint32_t kFrames = 5000;
  // Each frame carries its number, so a lost, repeated or swapped one shows up on reading. The
  // filler brings it to about 1.5 KB, or some 7.5 MB for all 5000.
  auto frameOf = [](uint32_t seq) {
    auto p = protocol::NewPacket(ptl::kCmdAction);
    p.WriteUint32(seq);
    p.WriteString(std::string(1500, 'b'));
    return p.PackBytes();
  };
  uint32_t sent = 0, next = 0;
  std::size_t mostSlots = 0, mostQueued = 0;
  auto readOne = [&] {
    auto f = slow.ReadCmd(ptl::kCmdAction);
    if (!f) return false;
    EXPECT_EQ(protocol::NewPacketFromBytes(std::move(*f)).ReadUint32(), next) << "frames arrive once, in order";
    ++next;
    return true;
  };
  while (sent < kFrames) {
    // Below 56 waiting frames it sends, otherwise it reads one. This holds the depth near the
    // middle of the 48 to 64 band without either side running dry.
    if (conn->QueuedFrames() < 56) {
      conn->Send(frameOf(sent++));
    } else {
      ASSERT_TRUE(readOne());
    }
    mostQueued = std::max(mostQueued, conn->QueuedFrames());
    mostSlots = std::max(mostSlots, conn->QueueSlots());
  }
  while (next < kFrames) ASSERT_TRUE(readOne());
  // Without a real backlog the slot check below would prove nothing.
  EXPECT_GE(mostQueued, 48u) << "the backlog lasted";
  // The storage behind the queue may grow to twice the limit, 256 slots, but must not grow with
  // the thousands of frames that pass through.
  EXPECT_LE(mostSlots, 2 * kSendQueueSize);
  EXPECT_FALSE(conn->IsClosed());
}

TEST(KernelConnection, WriteStuckLongerThanTheDeadlineClosesTheConnection) {
  auto t = RunningKernel::ShortTimings();
  // The default is 10 s; at 300 ms the stuck frame runs out of time well within the 5 s wait.
  t.writeTimeout = 300ms;
  RunningKernel k(t);
  Client slow(k.Port(), 4096);
  ASSERT_TRUE(Login(slow, 78));
  auto conn = UserList().FindUser(78).at(0);
  // Fewer than 128 frames: only the write deadline can end it.
  FillQueue(conn, 64);
  EXPECT_TRUE(WaitUntil([&] { return conn->IsClosed(); }, 5s));
  EXPECT_TRUE(WaitUntil([] { return !IsUserOnline(78); }));
}

TEST(KernelConnection, GracefulCloseDeliversWhatWasQueuedOrGivesUpAfterTheLimit) {
  RunningKernel k;
  {
    Client c(k.Port());
    ASSERT_TRUE(Login(c, 90));
    auto conn = UserList().FindUser(90).at(0);
    // The notice is only queued here. The graceful close that follows has to let it out before the
    // socket closes, which the read below confirms.
    terminateOnlineUser(conn, 5);
    conn->CloseGracefully(Timings().graceful);
    auto notice = c.ReadCmd(ptl::kCmdOffline);
    ASSERT_TRUE(notice);
    // The last byte is the 5 passed to terminateOnlineUser.
    EXPECT_EQ(FramePayload(*notice), (Bytes{200, 0, 0, 0, 0, 0, 5}));
    EXPECT_TRUE(c.WaitClosed());
    conn->CloseGracefully(Timings().graceful);  // already closed: returns at once
  }
  {
    Client slow(k.Port(), 4096);
    ASSERT_TRUE(Login(slow, 91));
    auto conn = UserList().FindUser(91).at(0);
    // This client never reads, so the queue cannot drain and the close has to run into its time
    // limit.
    FillQueue(conn, 64);
    // FillQueue also returns when the connection closes; the timing below means something only if
    // it is still open.
    ASSERT_FALSE(conn->IsClosed());
    auto t0 = std::chrono::steady_clock::now();
    conn->CloseGracefully(Timings().graceful);
    EXPECT_TRUE(WaitUntil([] { return !IsUserOnline(91); }, 5s));
    // The lower bound shows that the close did not give up early; 50 ms allows for timer
    // inaccuracy.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, Timings().graceful - 50ms);
  }
}

TEST(KernelConnection, MaintenanceRefusesNewConnectionsWithoutUsingIds) {
  RunningKernel k;
  {
    Client first(k.Port());
    ASSERT_TRUE(first.Send(TestFrame(1)));
    // The answer proves that the connection was accepted and numbered before the last id is read.
    ASSERT_TRUE(first.ReadCmd(ptl::kCmdTesst));
  }
  uint32_t id = LastConnID();
  // The mode outlives the connection it refuses, so it must be switched off again before the next
  // client.
  comm::SetMaintenanceMode(true);
  {
    Client refused(k.Port());
    // The result is not checked, since the server may have closed the socket before the send.
    refused.Send(TestFrame(1));
    EXPECT_TRUE(refused.WaitClosed());
  }
  comm::SetMaintenanceMode(false);
  Client next(k.Port());
  ASSERT_TRUE(Login(next, 5));
  // Exactly one higher: the refused connection in between took no id.
  EXPECT_EQ(UserList().FindUser(5).at(0)->ID(), id + 1);
}

TEST(KernelConnection, DisconnectAllClosesLoggedInConnectionsAndLogsTheCount) {
  RunningKernel k;
  LogCapture log;
  // With nobody logged in the call still logs its line, with a count of 0.
  DisconnectAllClients();
  EXPECT_TRUE(log.Has("[Kernel] Maintenance: disconnected 0 clients"));
  Client a(k.Port()), b(k.Port()), unbound(k.Port());
  ASSERT_TRUE(Login(a, 1));
  ASSERT_TRUE(Login(b, 2));
  ASSERT_TRUE(unbound.Send(TestFrame(1)));
  ASSERT_TRUE(unbound.ReadCmd(ptl::kCmdTesst));
  DisconnectAllClients();
  // No wait is needed, as the line is logged before DisconnectAllClients returns. The third client
  // is not counted, because it never logged in.
  EXPECT_TRUE(log.Has("[Kernel] Maintenance: disconnected 2 clients"));
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_TRUE(unbound.Silent(100ms));
}

TEST(KernelConnection, HandlerFaultEndsOnlyThatConnectionAndIsRecorded) {
  RunningKernel k;
  // Lies in slot 1 of the table; a number outside the 32 slots would not be registered at all.
  constexpr uint32_t kFaultCmd = 20230601;
  // Registered before any client sends the command. The lambda captures nothing, so it converts to
  // the plain function pointer the table holds.
  RegisterCommand(kFaultCmd, [](const ClientConnPtr&, protocol::Packet&) { throw comm::Fault("boom in handler"); },
                  RunOn::Pool);
  LogCapture log;
  Client bad(k.Port()), good(k.Port());
  ASSERT_TRUE(Login(good, 12));
  ASSERT_TRUE(bad.Send(*protocol::NewPacket(kFaultCmd).PackBytes()));
  EXPECT_TRUE(bad.WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return log.Has("!!! 连接崩溃 !!!\nRemote: 127.0.0.1:"); }));
  auto records = comm::GetPanicRecords();
  ASSERT_FALSE(records.empty());
  // The newest record has to be at the front, since earlier tests may have left others behind.
  EXPECT_EQ(records.front().Module, "Kernel");
  EXPECT_EQ(records.front().Message, "boom in handler");
  // The other connection still gets its answer, so the fault stayed with the one that caused it.
  ASSERT_TRUE(good.Send(TestFrame(1)));
  EXPECT_TRUE(good.ReadCmd(ptl::kCmdTesst));
  // The table outlives this test; a null handler turns the command back into an ignored one.
  RegisterCommand(kFaultCmd, nullptr, RunOn::Strand);
}

// Narrows the port to the type that ListenPort returns.
uint16_t FreePort() { return static_cast<uint16_t>(kvtest::FreePort()); }

TEST(KernelModule, RestartListensOnTheNewPortAndDropsEarlierClients) {
  // The module manager starts the Kernel here instead of RunningKernel, so the timings and the
  // user list are prepared by hand.
  SetTimingsForTest(RunningKernel::ShortTimings());
  UserList().ResetForTest();
  comm::ModuleManager mm({.restartDelay = 100ms, .stopWait = 10s, .restartPause = 200ms});
  // Atomic, because the address callback may read it on another thread than the one that changes
  // it.
  std::atomic<uint16_t> port{FreePort()};
  mm.RegisterModule("Kernel", StartServer, KernelStop, [&] { return "127.0.0.1:" + std::to_string(port.load()); });
  mm.StartModule("Kernel");
  uint16_t first = port;
  ASSERT_TRUE(WaitUntil([&] { return ListenPort() == first; }));
  Client before(first);
  ASSERT_TRUE(Login(before, 31));
  // Holding the old cache keeps its memory in use, so the new cache cannot get the same address
  // and pass for the old one.
  auto oldCache = CurrentStateCache();

  // Changed before the restart: the callback gives the manager the address for the new start.
  port = FreePort();
  // A true result would mean an error.
  ASSERT_FALSE(mm.RestartModule("Kernel"));
  EXPECT_TRUE(before.WaitClosed());
  ASSERT_TRUE(WaitUntil([&] { return ListenPort() == port.load(); }));
  EXPECT_NE(CurrentStateCache(), oldCache);
  Client after(port);
  ASSERT_TRUE(Login(after, 31));
  Client gone(first);
  // A refused connect, a failed send or a missing answer each count as proof that the old port is
  // no longer served.
  EXPECT_FALSE(gone.Ok() && gone.Send(TestFrame(1)) && gone.ReadCmd(ptl::kCmdTesst, 500ms));

  // The same port again right after a stop (the listener lets it be rebound).
  ASSERT_FALSE(mm.RestartModule("Kernel"));
  ASSERT_TRUE(WaitUntil([&] { return ListenPort() == port.load(); }));
  comm::Shutdown();
  KernelStop();
  // The flag clears at once, but the port becomes 0 only after StartServer has passed its wait.
  // Both are awaited before the shared test state is reset.
  ASSERT_TRUE(WaitUntil([] { return !IsRunning() && ListenPort() == 0; }));
  comm::ResetShutdownForTest();
  SetTimingsForTest({});
}

// Runs this test binary again with only `filter`, KV_KERNEL_CHILD set; the
// child's exit status and its log output.
std::pair<int, std::string> RunChildTest(const std::string& filter) {
  // The pid is written out because /proc/self would mean the shell that popen starts, not this
  // binary. Standard error is merged in, as popen reads only standard output.
  std::string cmd = "KV_KERNEL_CHILD=1 /proc/" + std::to_string(::getpid()) + "/exe --gtest_filter=" + filter + " 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (f && ::fgets(buf, sizeof buf, f)) out += buf;
  int status = f ? ::pclose(f) : -1;
  // pclose returns a wait status, not an exit code. A failed popen or a child ended by a signal
  // gives -1, which no expected exit code equals.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Separates the two roles of this binary: the child tests skip themselves in a normal run, and the
// parent tests skip themselves in a child.
bool InChild() { return std::getenv("KV_KERNEL_CHILD") != nullptr; }

TEST(KernelChild, ListenFailureEndsTheProcess) {
  // Success means that the process ends, which would take the whole test run with it.
  if (!InChild()) GTEST_SKIP() << "runs as a child of KernelModule.ListenFailureEndsTheProcess";
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one and getsockname then fills in its number.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 1);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The socket above still holds the port, so the listen fails and the process ends inside this
  // call.
  StartServer("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
}

TEST(KernelModule, ListenFailureEndsTheProcess) {
  if (InChild()) GTEST_SKIP();
  auto [code, out] = RunChildTest("KernelChild.ListenFailureEndsTheProcess");
  // Tells the intended exit apart from a crash, which RunChildTest reports as -1.
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("无法启动 TCP 监听: listen tcp 127.0.0.1:"), std::string::npos) << out;
}

TEST(KernelChild, SurvivesRunningOutOfDescriptors) {
  if (!InChild()) GTEST_SKIP() << "runs as a child of KernelModule.SurvivesRunningOutOfDescriptors";
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Lowers only the soft limit, and only in this child process, so the other tests keep their
  // descriptors.
  lim.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  RunningKernel k;
  std::vector<std::unique_ptr<Client>> clients;
  // Fill the table: client sockets and accepted connections share it.
  for (int i = 0; i < 200; ++i) {
    auto c = std::make_unique<Client>(k.Port());
    // The fill ends when the client side itself can get no further socket.
    if (!c->Ok()) break;
    clients.push_back(std::move(c));
  }
  std::this_thread::sleep_for(300ms);  // the server meets the full table
  // Free three quarters: the server accepts again and serves. (Half is not
  // enough on a loaded machine: when the server lagged behind the clients
  // while the table filled, it accepts the held clients' connections first,
  // and held clients plus their server ends would fill the table again.)
  clients.resize(clients.size() / 4);
  bool served = false;
  // Several tries, because the server may first have to work through connections that were waiting
  // while the table was full.
  for (int attempt = 0; attempt < 10 && !served; ++attempt) {
    Client probe(k.Port());
    served = probe.Ok() && probe.Send(TestFrame(4)) && probe.ReadCmd(ptl::kCmdTesst, 1s);
  }
  ASSERT_TRUE(served);
  // Reached only if the assertions held. The parent looks for this text because a skipped test
  // would also exit with 0.
  std::printf("CHILD-OK\n");
}

TEST(KernelModule, SurvivesRunningOutOfDescriptors) {
  if (InChild()) GTEST_SKIP();
  auto [code, out] = RunChildTest("KernelChild.SurvivesRunningOutOfDescriptors");
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("CHILD-OK"), std::string::npos) << out;
  // Proves that the accept really failed for lack of descriptors; otherwise the child could pass
  // without ever meeting the full table.
  EXPECT_NE(out.find("Accept 错误: Too many open files"), std::string::npos) << out;
}

}  // namespace
}  // namespace kernel

namespace kernel {
namespace {

using namespace kvtest;

TEST(KernelFanOut, LargeFanOutReachesEveryConnectionOnceAndInOrder) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Both ends of a connection live in this process: 2100 clients need 4200 descriptors, which
  // leaves 800 for everything else.
  if (lim.rlim_max < 5000) GTEST_SKIP() << "needs 5000 descriptors";
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, 5000);
  ::setrlimit(RLIMIT_NOFILE, &lim);
  RunningKernel k;
  constexpr int kClients = 2100;  // above the size that is spread over threads
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(k.Port()));
    // The login answers are not awaited one by one; the online count below shows when all have
    // been handled.
    ASSERT_TRUE(clients.back()->Send(LoginFrame(uint32_t(i + 1), 1)));
  }
  ASSERT_TRUE(WaitUntil([] { return UserList().GetOnlineCount() == kClients; }, 20s));
  auto conns = UserList().GetAllClients(0);
  auto frameOf = [](uint32_t seq) {
    auto p = protocol::NewPacket(ptl::kCmdAction);
    p.WriteUint32(seq);
    return p.PackBytes();
  };
  // frameOf runs once per number, so all connections share one frame in each fan-out.
  for (uint32_t seq = 1; seq <= 3; ++seq) SendToConns(conns, frameOf(seq));
  // A single send right after the fan-outs (as a relay's next frame) queues
  // behind them, though their writes may still be under way on other threads.
  for (auto& c : conns) c->Send(frameOf(4));
  for (auto& c : clients) {
    // Reading 1, 2, 3, 4 in turn catches a lost, doubled or overtaken frame as a wrong number or a
    // timeout.
    for (uint8_t seq = 1; seq <= 4; ++seq) {
      auto f = c->ReadCmd(ptl::kCmdAction, 5s);
      ASSERT_TRUE(f);
      // The number is written low byte first, so for 1 to 4 the first payload byte holds all of
      // it.
      ASSERT_EQ(FramePayload(*f)[0], seq);
    }
  }
}

}  // namespace
}  // namespace kernel
