// Connection login, presence and disconnect with real clients on loopback and
// hook doubles in place of the Login service's bindings.
#include <atomic>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "server/config/config.h"
#include "server/kernel/kernel_login.h"
#include "server/kernel/kernel_test_util.h"

namespace kernel {
namespace {

using namespace kvtest;

// Every state entry an observing client receives, in order.
class StateWatcher {
 public:
  // Borrows the client, which must outlive the watcher. The test should not read from that client
  // elsewhere while watching, since frames taken there never reach seen.
  explicit StateWatcher(Client& c) : c_(c) {}
  // Reads state lists for d and records their entries.
  void Drain(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    // Reads in slices of 50 ms and keeps going for the whole of d even after entries arrive, so a
    // Drain followed by a negative Has() shows that nothing came during that time.
    while (std::chrono::steady_clock::now() < end) {
      auto f = c_.ReadCmd(ptl::kCmdBroadcastState, 50ms);
      if (!f) continue;
      for (auto& e : StateEntries(*f)) seen.push_back(e);
    }
  }
  bool WaitFor(uint32_t uid, uint8_t state, std::chrono::milliseconds timeout = 3s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      // Looks at the recorded entries before reading, so a state that arrived earlier also
      // satisfies the wait. Clear seen first where only a new one should count.
      if (Has(uid, state)) return true;
      Drain(50ms);
    }
    // Checks once more because the last Drain may have brought the entry just as the time ran out.
    return Has(uid, state);
  }
  bool Has(uint32_t uid, uint8_t state) const {
    for (auto& e : seen)
      if (e == std::pair{uid, state}) return true;
    return false;
  }
  std::vector<std::pair<uint32_t, uint8_t>> seen;

 private:
  Client& c_;
};

TEST(KernelLogin, AnswerEchoesTheRequestAndOthersSeeTheState) {
  RunningKernel k;
  std::atomic<int> presence{0};
  // Adds 1 for user 10 and 0 for others, so the observer's own login does not disturb the count.
  RegisterUserPresenceRecorder([&](uint32_t uid) { presence += uid == 10; });
  // An error accompanies the version on purpose: the login uses 33 all the same.
  RegisterUserAverLoader([](uint32_t) { return AverResult{33, comm::Error("ignored")}; });

  Client observer(k.Port()), c(k.Port());
  ASSERT_TRUE(Login(observer, 20));
  StateWatcher watch(observer);
  auto ans = Login(c, 10, 1);
  ASSERT_TRUE(ans);
  // handleLoginFast lists the connection and records the presence before it queues the answer, so
  // these checks need no waiting once the answer is read. The state change is passed on after the
  // answer and has to be waited for.
  uint32_t id = UserList().FindUser(10).at(0)->ID();
  Bytes want = {7, 0, 0, 0, 0, 0, 1, 0, 10, 0, 0, 0, 1, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0};
  // The answer ends with the server's connection ID, low byte first: ID 258 would append 2, 1, 0,
  // 0.
  for (int i = 0; i < 4; ++i) want.push_back(static_cast<uint8_t>(id >> (8 * i)));
  EXPECT_EQ(FramePayload(*ans), want);
  EXPECT_TRUE(watch.WaitFor(10, 1));
  EXPECT_EQ(UserList().FindUser(10).at(0)->GetAver(), 33u);
  EXPECT_EQ(presence, 1);

  auto users = GetOnlineUsers();
  auto it = std::find_if(users.begin(), users.end(), [](auto& u) { return u.uid == 10; });
  ASSERT_NE(it, users.end());
  EXPECT_EQ(it->ip, "127.0.0.1");

  c.Close();
  EXPECT_TRUE(watch.WaitFor(10, kStateOffline));
  // The second record comes from the disconnect steps, which run some time after the client
  // closes.
  EXPECT_TRUE(WaitUntil([&] { return presence == 2; }));
  EXPECT_FALSE(IsUserOnline(10));
}

TEST(KernelLogin, RefusedOrUncheckableLoginsLeaveNoBinding) {
  struct Case {
    const char* name;
    uint8_t kind;
    LoginAllowed answer;
    int noticeReason;  // -1: closed without a notice
  } cases[] = {
      {"kind 1 disabled", 1, {false, 5}, 5},
      {"kind 2 disabled is checked too", 2, {false, 5}, 5},
      {"check failed", 1, {false, 0}, -1},
  };
  // Each case starts its own kernel, so hooks, log and counts of one case cannot affect the next.
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunningKernel k;
    LogCapture log;
    RegisterUserLoginAllowedLoader([&](uint32_t) { return tc.answer; });
    Client c(k.Port());
    // Sent as a bare frame because no login answer will come, only a notice or the end of the
    // connection.
    ASSERT_TRUE(c.Send(LoginFrame(55, 1, tc.kind)));
    auto f = c.Read();
    if (tc.noticeReason < 0) {
      EXPECT_FALSE(f);
    } else {
      ASSERT_TRUE(f);
      EXPECT_EQ(FrameCmd(*f), ptl::kCmdOffline);
      EXPECT_EQ(FramePayload(*f), (Bytes{200, 0, 0, 0, 0, 0, static_cast<uint8_t>(tc.noticeReason)}));
      EXPECT_TRUE(log.Has("[kernel] WARN: 拒绝快速登录（账号已删除或已禁用）: UID=55 connID="));
    }
    EXPECT_TRUE(c.WaitClosed());
    // The refusal happens before the connection is bound or listed, so there must be no trace of
    // the user.
    EXPECT_FALSE(IsUserOnline(55));
    EXPECT_EQ(GetUserOnlineCount(), 0u);
  }
}

TEST(KernelLogin, UidZeroAndRebindingToAnotherUserCloseTheConnection) {
  RunningKernel k;
  {
    Client zero(k.Port());
    ASSERT_TRUE(zero.Send(LoginFrame(0, 1)));
    EXPECT_TRUE(zero.WaitClosed());
  }
  {
    Client c(k.Port());
    ASSERT_TRUE(Login(c, 61, 1));
    // A repeated login takes the short path for a bound connection: new state and new answer,
    // without asking the hooks or adding a second entry.
    ASSERT_TRUE(Login(c, 61, 3));  // the same user again: a fresh answer, the new state
    EXPECT_EQ(UserList().GetUserState(61), 3);
    ASSERT_TRUE(c.Send(LoginFrame(62, 1)));
    EXPECT_TRUE(c.WaitClosed());
  }
  // The client can see the close before the server has finished the disconnect steps, so the
  // removal of user 61 is waited for.
  EXPECT_TRUE(WaitUntil([] { return !IsUserOnline(61); }));
  EXPECT_EQ(UserList().GetOnlineCount(), 0u);
  EXPECT_FALSE(IsUserOnline(62));
}

TEST(KernelLogin, SingleLoginReplacesTheOlderConnectionWithoutGoingOffline) {
  RunningKernel k;
  RegisterUserLoginMultipleLoader([](uint32_t) { return false; });
  LogCapture log;
  Client observer(k.Port()), first(k.Port()), second(k.Port());
  ASSERT_TRUE(Login(observer, 1));
  ASSERT_TRUE(Login(first, 5, 1));
  uint32_t firstID = UserList().FindUser(5).at(0)->ID();
  StateWatcher watch(observer);
  ASSERT_TRUE(Login(second, 5, 2));

  // The replaced connection is closed gracefully, so the queued notice still arrives before the
  // end.
  auto notice = first.ReadCmd(ptl::kCmdOffline);
  ASSERT_TRUE(notice);
  EXPECT_EQ(FramePayload(*notice).back(), ptl::kOfflineElsewhere);
  EXPECT_TRUE(first.WaitClosed(3s));
  EXPECT_TRUE(log.Has(fmt::format("UID=5 被同账号他处登录挤下线: oldConnID={}, oldRemote=127.0.0.1:", firstID)));
  EXPECT_TRUE(watch.WaitFor(5, 2));
  // Gives a wrong offline state time to show up. None may come, because the replaced connection's
  // UID is set to 0 and its disconnect then skips the offline announcement.
  watch.Drain(300ms);
  EXPECT_FALSE(watch.Has(5, kStateOffline));
  auto conns = UserList().FindUser(5);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_NE(conns[0]->ID(), firstID);
  EXPECT_EQ(GetUserOnlineCount(), 2u) << "the replaced connection counts no logout";
}

// With the workers busy, a login that the older connection sent just before
// the newer one logged in runs late, on a connection that is already
// replaced. Run here as the worker would run it.
TEST(KernelLogin, AReplacedConnectionsLateLoginDoesNotBind) {
  RunningKernel k;
  RegisterUserLoginMultipleLoader([](uint32_t) { return false; });
  Client older(k.Port()), newer(k.Port());
  ASSERT_TRUE(Login(older, 8, 1));
  // Kept now, because after the replacement a lookup by user no longer finds this connection.
  ClientConnPtr olderConn = UserList().FindUser(8).at(0);
  ASSERT_TRUE(Login(newer, 8, 2));
  ASSERT_TRUE(older.ReadCmd(ptl::kCmdOffline));
  // The UID is cleared before the notice is queued, so having read the notice guarantees the 0.
  ASSERT_EQ(olderConn->UID(), 0u);

  auto late = protocol::NewPacketFromBytes(LoginFrame(8, 1));
  // With UID 0 the connection passes as unbound and gets as far as the IsClosed() check under the
  // user's lock. Only that check stops it from ending the newer login and taking over user 8.
  handleLoginFast(olderConn, late);

  EXPECT_FALSE(newer.ReadCmd(ptl::kCmdOffline, 300ms)) << "the newer login gets no offline notice";
  auto conns = UserList().FindUser(8);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_NE(conns[0]->ID(), olderConn->ID());
  EXPECT_EQ(olderConn->UID(), 0u);
  EXPECT_TRUE(older.WaitClosed());
  EXPECT_TRUE(IsUserOnline(8)) << "the user keeps the newer connection";
}

TEST(KernelLogin, SimultaneousSingleLoginsLeaveOneConnection) {
  RunningKernel k;
  RegisterUserLoginMultipleLoader([](uint32_t) { return false; });
  for (int round = 0; round < 5; ++round) {
    Client a(k.Port()), b(k.Port());
    std::thread ta([&] { a.Send(LoginFrame(6, 1)); });
    std::thread tb([&] { b.Send(LoginFrame(6, 1)); });
    ta.join();
    tb.join();
    // A login has run once its connection is answered or told to go.
    for (Client* c : {&a, &b}) {
      // State lists can arrive ahead of the frame that matters, so other commands are skipped.
      auto f = c->Read();
      while (f && FrameCmd(*f) != ptl::kCmdLoginFast && FrameCmd(*f) != ptl::kCmdOffline) f = c->Read();
      ASSERT_TRUE(f);
    }
    EXPECT_TRUE(WaitUntil([] { return UserList().FindUser(6).size() == 1; }));
    // Looks again a little later, in case a late step adds a second connection or removes the
    // remaining one.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(UserList().FindUser(6).size(), 1u);
    // The next round starts once this one's connections have gone.
    a.Close();
    b.Close();
    ASSERT_TRUE(WaitUntil([] { return !IsUserOnline(6); }));
  }
}

TEST(KernelLogin, StateSevenOnlyWhenTheLastConnectionCloses) {
  RunningKernel k;
  Client observer(k.Port()), a(k.Port()), b(k.Port());
  ASSERT_TRUE(Login(observer, 1));
  ASSERT_TRUE(Login(a, 7, 1));
  // No hook for multiple logins is installed, and the default allows them, so both connections
  // stay.
  ASSERT_TRUE(Login(b, 7, 1));
  EXPECT_EQ(UserList().FindUser(7).size(), 2u);
  // Users are counted, not connections: the observer and user 7 make 2.
  EXPECT_EQ(GetUserOnlineCount(), 2u);
  StateWatcher watch(observer);
  a.Close();
  // Waits until the server has dropped the first connection; otherwise the quiet period could end
  // before the disconnect has even run.
  ASSERT_TRUE(WaitUntil([] { return UserList().FindUser(7).size() == 1; }));
  watch.Drain(300ms);
  EXPECT_FALSE(watch.Has(7, kStateOffline));
  EXPECT_TRUE(IsUserOnline(7));
  b.Close();
  EXPECT_TRUE(watch.WaitFor(7, kStateOffline));
  EXPECT_EQ(GetUserOnlineCount(), 1u);
}

TEST(KernelLogin, PeerLinkTakesNoUserAndLeavesNoTrace) {
  RunningKernel k;
  std::atomic<int> presence{0};
  RegisterUserPresenceRecorder([&](uint32_t) { ++presence; });
  Client observer(k.Port());
  ASSERT_TRUE(Login(observer, 1));
  int base = presence;
  StateWatcher watch(observer);
  ASSERT_TRUE(watch.WaitFor(1, 1));  // the observer's own login
  // Without this the observer's own state would still be recorded and the check for an empty list
  // below would fail.
  watch.seen.clear();
  {
    Client peer(k.Port());
    // The peer kind is handled before the check for user 0, so this login does not close the
    // connection.
    ASSERT_TRUE(peer.Send(LoginFrame(0, 0, ptl::kKindPeer)));
    EXPECT_TRUE(peer.Silent(200ms)) << "no answer to the peer";
    auto link = GetPeerLink();
    ASSERT_TRUE(link);
    EXPECT_EQ(link->UID(), 0u);
  }
  EXPECT_TRUE(WaitUntil([] { return GetPeerLink() == nullptr; }));
  watch.Drain(200ms);
  EXPECT_TRUE(watch.seen.empty());
  EXPECT_EQ(presence, base);

  // A logged-in connection that turns into the peer link leaves the lists.
  Client c(k.Port());
  ASSERT_TRUE(Login(c, 9, 1));
  ASSERT_TRUE(c.Send(TestFrame(ptl::kKindPeer)));
  // The test command changes the role before it answers, so user 9 is already out of the lists
  // when the answer arrives.
  ASSERT_TRUE(c.ReadCmd(ptl::kCmdTesst));
  EXPECT_FALSE(IsUserOnline(9));
  EXPECT_TRUE(watch.WaitFor(9, kStateOffline));
  ASSERT_TRUE(GetPeerLink());
  EXPECT_EQ(GetPeerLink()->UID(), 0u);
}

TEST(KernelLogin, PeerRoleOnlyFromAllowedAddresses) {
  kvtest::TempDir dir;
  kvtest::WriteFile(dir / "k.ini", "[network]\nkernel_peer_allow = 10.0.0.0/8, 192.168.1.7\n");
  config::Load(dir / "k.ini");
  {
    RunningKernel k;
    LogCapture log;
    Client c(k.Port());
    // A refused peer login is neither answered nor closed, which is why the test command can
    // follow on the same connection.
    ASSERT_TRUE(c.Send(LoginFrame(0, 0, ptl::kKindPeer)));
    ASSERT_TRUE(c.Send(TestFrame(ptl::kKindPeer)));
    auto f = c.ReadCmd(ptl::kCmdTesst);  // the test answer still comes
    ASSERT_TRUE(f);
    // The requested kind is echoed even though the role was not granted.
    EXPECT_EQ(FramePayload(*f)[3], ptl::kKindPeer);
    EXPECT_EQ(GetPeerLink(), nullptr);
    EXPECT_TRUE(log.Has("[kernel] WARN: peer link refused"));
  }
  // The configuration is process-wide, so it is reset to keep later tests from inheriting this
  // address list.
  config::ResetForTest();
}

TEST(KernelLogin, OfflineCommandClosesAtOnce) {
  RunningKernel k;
  Client c(k.Port());
  ASSERT_TRUE(Login(c, 15));
  ptl::PtlOffline off;
  ASSERT_TRUE(c.Send(*off.Pack()));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(WaitUntil([] { return !IsUserOnline(15); }));
}

TEST(KernelLogin, SessionNumbersAreConsecutive) {
  uint32_t a = getNextSessionID();
  uint32_t b = getNextSessionID();
  // The counter starts at 1000 and the first number handed out is 1001. Other tests may have drawn
  // some before, so only the lower bound and the step of 1 are checked.
  EXPECT_GT(a, 1000u);
  EXPECT_EQ(b, a + 1);
}

}  // namespace
}  // namespace kernel
