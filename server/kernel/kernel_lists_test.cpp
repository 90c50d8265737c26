// The sharded online-user and group-member lists, the state batches and the
// online-user trackers, without sockets.
#include <gtest/gtest.h>

#include "platform/io/io.h"
#include "server/comm/comm_json.h"
#include "server/kernel/group_list.h"
#include "server/kernel/online_stats.h"
#include "server/kernel/ptl/ptl_imp_state.h"
#include "server/kernel/state_cache.h"
#include "server/kernel/user_list.h"
#include "server/kernel/kernel_test_util.h"

namespace kernel {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A connection record without a peer: enough for the lists.
ClientConnPtr Conn(uint32_t id, uint32_t uid, uint8_t state = 0, uint32_t aver = 0) {
  auto strand = asio::make_strand(platform::io::Context().get_executor());
  auto c = std::make_shared<ClientConn>(asio::ip::tcp::socket(strand), strand, id);
  c->SetBusiness(uid, state, aver);
  return c;
}

// The lists are process-wide, so they are emptied before and after each case; entries left behind
// would change the counts of the next one.
class Lists : public ::testing::Test {
 protected:
  void SetUp() override {
    UserList().ResetForTest();
    GroupList().ResetForTest();
  }
  void TearDown() override { SetUp(); }
  UserListManager& users = UserList();
  GroupListManager& groups = GroupList();
};

TEST_F(Lists, UserIndexFollowsConnections) {
  // Ids 1 and 33 share a shard; so do users 5 and 37.
  auto a = Conn(1, 5, 2, 11), b = Conn(33, 5, 3, 12), c = Conn(2, 37, 4), unbound = Conn(3, 0);
  for (auto& x : {a, b, c, unbound}) users.AddClient(x);
  // The null pointer and the connection with ID 0 must both be ignored: the count below stays at 4
  // and user 9 does not come online.
  users.AddClient(nullptr);
  users.AddClient(Conn(0, 9));

  EXPECT_EQ(users.FindUser(5).size(), 2u);
  // Four connections but two users: the connection bound to user 0 counts as a connection and
  // belongs to no online user.
  EXPECT_EQ(users.GetOnlineCount(), 4u);
  EXPECT_EQ(users.GetOnlineUserCount(), 2u);
  EXPECT_EQ(users.GetAllClients(0).size(), 4u);
  // The argument is the ID of a connection to leave out; 0, as above, leaves out none.
  auto others = users.GetAllClients(33);
  EXPECT_EQ(others.size(), 3u);
  EXPECT_TRUE(std::none_of(others.begin(), others.end(), [](auto& x) { return x->ID() == 33; }));
  EXPECT_FALSE(users.IsUserOnline(9));

  auto batch = users.GetUserStatesBatchWithAver({37, 99});
  EXPECT_EQ(batch[37], (StateAver{4, 0}));
  // A user who is not online still gets an entry in the answer, with state 0 and version 0.
  EXPECT_EQ(batch[99], (StateAver{0, 0}));
  EXPECT_EQ(users.GetUserStatesBatch({99})[99], 0);
  auto all = users.GetAllUserStates();
  EXPECT_EQ(all.size(), 2u);
  // User 5 has two connections with states 2 and 3, and either may supply the user's state. After
  // the updates below the result has to be 6 and 40 whichever one is picked.
  EXPECT_TRUE(all[5] == 2 || all[5] == 3);
  users.UpdateUserState(5, 6);
  users.UpdateUserAver(5, 40);
  EXPECT_EQ(users.GetAllUserStatesWithAver()[5], (StateAver{6, 40}));

  users.RemoveClient(1);
  EXPECT_EQ(users.FindUser(5).size(), 1u);
  users.RemoveClient(33);
  EXPECT_TRUE(users.FindUser(5).empty());
  EXPECT_FALSE(users.IsUserOnline(5));
  EXPECT_EQ(users.GetUserState(5), 0);
  // Removing ID 0 or an unknown ID changes nothing: with 1 and 33 gone, connections 2 and 3
  // remain.
  users.RemoveClient(0);
  users.RemoveClient(1234);
  EXPECT_EQ(users.GetOnlineCount(), 2u);
}

TEST_F(Lists, SendToAllSkipsOne) {
  auto a = Conn(1, 5), b = Conn(2, 6);
  users.AddClient(a);
  users.AddClient(b);
  auto frame = ptl::PtlBroadcastState{}.Pack(5, 1);
  // The second argument is the connection ID to skip, so 2 leaves one receiver and 0 leaves both.
  // These sockets have no peer: the result counts connections that took the frame, not deliveries.
  EXPECT_EQ(users.SendToAll(frame, 2), 1u);
  EXPECT_EQ(users.SendToAll(frame, 0), 2u);
  a->Close();
  b->Close();
}

TEST_F(Lists, Friends) {
  EXPECT_TRUE(users.GetFriends(3).empty());
  users.UpdateFriend(1, 2, true);
  EXPECT_EQ(users.GetFriends(1), std::vector<uint32_t>{2});
  // Initialising replaces the whole set, so friend 2 from the update above must be gone.
  InitUserFriends(1, {7, 8});
  auto f = users.GetFriends(1);
  // The order of the returned friends is not fixed, hence the sort before comparing.
  std::sort(f.begin(), f.end());
  EXPECT_EQ(f, (std::vector<uint32_t>{7, 8}));
  users.UpdateFriend(1, 7, false);
  EXPECT_EQ(users.GetFriends(1), std::vector<uint32_t>{8});
  EXPECT_EQ(users.GetOrCreateFriends(1), users.GetOrCreateFriends(1));
}

TEST_F(Lists, GroupEntries) {
  EXPECT_FALSE(groups.GetGroupInfo(4));
  groups.AddMembersBatchFromSet(4, {});
  EXPECT_FALSE(groups.HasGroup(4)) << "an empty set creates nothing";
  groups.MuteGroupMessage(4, 1);
  EXPECT_FALSE(groups.HasGroup(4)) << "a mute never creates an entry";

  SetGroupMembersToCache(4, {1, 2, 3}, {2});
  auto copy = GetGroupMembersFromCache(4);
  ASSERT_TRUE(copy);
  groups.AddMembersBatchFromSet(4, {9});
  groups.MuteGroupMessage(4, 3);
  EXPECT_EQ(copy->members, (UIDSet{1, 2, 3})) << "copies do not follow the cache";
  EXPECT_EQ(copy->muted, (UIDSet{2}));
  EXPECT_EQ(groups.GetGroupInfo(4)->muted, (UIDSet{2, 3}));
  groups.UnmuteGroupMessage(4, 2);
  EXPECT_EQ(groups.GetGroupInfo(4)->muted, (UIDSet{3}));

  // Leaving the group also ends a mute: members {1,2,3,9} shrink to {2,9}, and user 3 disappears
  // from the muted set as well.
  groups.DelMembersBatch(4, {1, 3});
  EXPECT_EQ(groups.GetGroupInfo(4)->members, (UIDSet{2, 9}));
  EXPECT_TRUE(groups.GetGroupInfo(4)->muted.empty());
  groups.DelMembersBatch(4, {2, 9});
  EXPECT_FALSE(groups.HasGroup(4)) << "the last members removed drop the entry";

  SetGroupMembersToCache(36, {5}, {});
  groups.RemoveMember(36, 5);
  ASSERT_TRUE(groups.HasGroup(36)) << "RemoveMember keeps an emptied entry";
  EXPECT_TRUE(groups.GetGroupInfo(36)->members.empty());
  groups.RemoveGroup(36);
  EXPECT_FALSE(groups.HasGroup(36));
  EXPECT_EQ(groups.GetOrCreateGroup(8), groups.GetOrCreateGroup(8));
}

TEST_F(Lists, ConcurrentUseKeepsTheIndexExact) {
  std::vector<std::thread> ts;
  for (uint32_t t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (uint32_t i = 0; i < 500; ++i) {
        // Each thread has its own ID range (thread 0 uses 1 to 500, thread 3 uses 3001 to 3500),
        // while all four share users 1 to 50, so they compete for the same index entries.
        uint32_t id = t * 1000 + i + 1;
        users.AddClient(Conn(id, i % 50 + 1));
        groups.AddMembersBatchFromSet(i % 7, {id});
        // Odd values of i are removed again, which leaves 250 of each thread's 500 connections,
        // 1000 in total.
        if (i % 2) users.RemoveClient(id);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(users.GetOnlineCount(), 4u * 250);
  // Summing the connections found through each user must give the same 1000; a difference would
  // mean that the user index and the connection list had drifted apart.
  std::size_t indexed = 0;
  for (uint32_t uid = 1; uid <= 50; ++uid) indexed += users.FindUser(uid).size();
  EXPECT_EQ(indexed, 4u * 250);
}

// ---- state batches ----

struct Sink {
  // The cache may call the sink from another thread while the test polls Count(), so both vectors
  // change under this lock. The tests read frames and times directly only after Count() has shown
  // the expected number.
  std::mutex mu;
  std::vector<std::vector<std::pair<uint32_t, uint8_t>>> frames;
  std::vector<std::chrono::steady_clock::time_point> times;
  void operator()(const protocol::Frame& f) {
    std::lock_guard lock(mu);
    frames.push_back(kvtest::StateEntries(*f));
    // Pushed together with the frame, so times[i] is the arrival time of frames[i].
    times.push_back(std::chrono::steady_clock::now());
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return frames.size();
  }
};

// The callbacks keep references to online and sink, so both must outlive the last callback. The
// tests therefore declare them before the cache and stop it before they return.
std::shared_ptr<UserStateCache> MakeCache(std::atomic<std::size_t>& online, Sink& sink,
                                          std::chrono::milliseconds period) {
  auto c = std::make_shared<UserStateCache>([&] { return online.load(); },
                                            [&](const protocol::Frame& f) { sink(f); }, period);
  c->Start();
  return c;
}

TEST(StateCache, FewUsersOnlineSendAtOnce) {
  std::atomic<std::size_t> online{10};
  Sink sink;
  // The period is far longer than the 2 s wait below, so a frame that arrives in time cannot come
  // from the tick.
  auto c = MakeCache(online, sink, 10s);
  c->AddUserState(5, 1);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return sink.Count() == 1; }, 2s));
  EXPECT_EQ(sink.frames[0], (std::vector<std::pair<uint32_t, uint8_t>>{{5, 1}}));
  c->Stop();
}

TEST(StateCache, ManyUsersOnlineBatchUntilTheTickOrHundredPending) {
  std::atomic<std::size_t> online{1000};
  Sink sink;
  auto period = 400ms;
  auto c = MakeCache(online, sink, period);
  // Ticks are due at about 400 and 800 ms. Waking at about 500 ms leaves the 99 changes below some
  // 300 ms to pile up before the next tick.
  std::this_thread::sleep_for(period + 100ms);  // an empty tick sends nothing
  EXPECT_EQ(sink.Count(), 0u);

  for (uint32_t uid = 1; uid <= 99; ++uid) c->AddUserState(uid, 1);
  // Were this counted as a new change, it would be the 100th and flush at once; the pending number
  // has to stay at 99.
  c->AddUserState(1, 7);  // a second change of a user replaces the first
  EXPECT_EQ(sink.Count(), 0u);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return sink.Count() == 1; }, 2s));
  EXPECT_EQ(sink.frames[0].size(), 99u);
  EXPECT_EQ(std::count(sink.frames[0].begin(), sink.frames[0].end(), std::pair<uint32_t, uint8_t>{1, 7}), 1);

  // The 100th pending change flushes at once and restarts the period.
  for (uint32_t uid = 1; uid <= 100; ++uid) c->AddUserState(uid, 2);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return sink.Count() == 2; }, 2s));
  EXPECT_EQ(sink.frames[1].size(), 100u);
  // One change alone has to wait for the tick. Since the forced flush restarted the period, that
  // tick comes a full 400 ms after the second frame; 20 ms are allowed for timer inaccuracy.
  c->AddUserState(500, 1);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return sink.Count() == 3; }, 2s));
  EXPECT_GE(sink.times[2] - sink.times[1], period - 20ms);
  c->Stop();
}

TEST(StateCache, LargeBatchesAreSplitIntoFramesThatFit) {
  std::atomic<std::size_t> online{100000};
  Sink sink;
  auto c = MakeCache(online, sink, 10s);
  c->Stop();  // no timer and no forced flush: the changes pile up
  for (uint32_t uid = 1; uid <= 6550; ++uid) c->AddUserState(uid, 1);
  c->broadcastAndClear();
  ASSERT_EQ(sink.Count(), 2u);
  EXPECT_EQ(sink.frames[0].size() + sink.frames[1].size(), 6550u);
  // The larger frame is filled to the limit and the other takes the rest; which of them is sent
  // first is left open.
  EXPECT_EQ(std::max(sink.frames[0].size(), sink.frames[1].size()), ptl::kMaxStatesPerFrame);
  std::set<uint32_t> seen;
  for (auto& f : sink.frames)
    for (auto& e : f) seen.insert(e.first);
  // A total of 6550 entries with 6550 distinct users means that the split neither lost nor
  // repeated a user.
  EXPECT_EQ(seen.size(), 6550u);
}

// ---- online-user trackers ----

TEST(OnlineStats, ExtractIP) {
  // The port is cut off after a single colon or after a bracketed address, which also loses its
  // brackets. Several colons without brackets are ambiguous, so "::1" and "host:1:2" come back
  // unchanged.
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"10.1.2.3:5000", "10.1.2.3"}, {"[::1]:80", "::1"}, {"10.1.2.3", "10.1.2.3"},
               {"::1", "::1"},                {"", ""},                 {"host:1:2", "host:1:2"}};
  for (auto& c : cases) EXPECT_EQ(extractIP(c.in), c.out) << c.in;
}

TEST(OnlineStats, TrackersFromPreRegistrationOrTheDatabase) {
  ResetOnlineStatsForTest();
  // Records each call of the loader, which is how the checks below tell a pre-registered user from
  // one that had to be looked up.
  std::vector<std::pair<uint32_t, bool>> loads;
  RegisterUserInfoLoader([&](uint32_t uid, bool withDept) -> std::optional<UserDisplayInfo> {
    loads.emplace_back(uid, withDept);
    if (uid == 3) return std::nullopt;
    return UserDisplayInfo{"db-name", 4, "db-dept"};
  });
  PreRegisterUser(1, "Ann", "Sales", 9);
  UserLogin(1, "10.0.0.1:1000");
  UserLogin(1, "10.0.0.2:1001");  // a second connection refreshes the address only
  UserLogin(2, "10.0.0.3:1");
  UserLogin(3, "10.0.0.4:1");
  EXPECT_EQ(loads, (std::vector<std::pair<uint32_t, bool>>{{2, true}, {3, true}}));

  std::map<uint32_t, OnlineUserStats> byUID;
  for (auto& u : GetOnlineUsers()) byUID[u.uid] = u;
  ASSERT_EQ(byUID.size(), 3u);
  EXPECT_EQ(byUID[1].name, "Ann");
  EXPECT_EQ(byUID[1].dept_name, "Sales");
  EXPECT_EQ(byUID[1].dept_id, 9u);
  EXPECT_EQ(byUID[1].ip, "10.0.0.2");
  EXPECT_EQ(byUID[2].name, "db-name");
  // A lookup without a result still leaves the user tracked, only with an empty name.
  EXPECT_EQ(byUID[3].name, "");
  EXPECT_EQ(getActiveUserCount(), 3u);

  UserLogout(1);
  UserLogin(1, "10.0.0.1:1");  // the pre-registration was used up
  EXPECT_EQ(loads.back().first, 1u);

  PreRegisterUser(8, "Old", "", 0);
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  CleanupPreRegistrations(now + 300);  // not more than 300 s old: kept
  UserLogin(8, "x");
  // The last lookup is still that of user 1, so user 8 was served from the pre-registration that
  // survived the cleanup.
  EXPECT_EQ(loads.back().first, 1u);
  UserLogout(8);
  PreRegisterUser(8, "Old", "", 0);
  CleanupPreRegistrations(now + 301);
  UserLogin(8, "x");
  EXPECT_EQ(loads.back().first, 8u);

  auto text = comm::json::Encode(ToAny(byUID[1]));
  ASSERT_TRUE(text);
  // Compared only up to online_time, whose value depends on the clock. The byUID copy was taken
  // before the second login of user 1, so it still says Ann.
  EXPECT_EQ(text->substr(0, text->find("\"online_time\"")),
            R"({"uid":1,"name":"Ann","dept_id":9,"dept_name":"Sales","ip":"10.0.0.2",)");

  // Activity of an untracked user must not create an entry: users 1, 2, 3 and 8 make up the 4.
  UserActive(999);
  EXPECT_EQ(GetUserOnlineCount(), 4u);
  // The loader refers to the local vector loads, so it has to be uninstalled before this test
  // returns.
  RegisterUserInfoLoader(nullptr);
  ResetOnlineStatsForTest();
}

}  // namespace
}  // namespace kernel
