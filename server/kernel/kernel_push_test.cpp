// The push and notify operations that the Login service and the console call,
// checked against real TCP clients on loopback.
#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/kernel/kernel_push.h"
#include "server/kernel/kernel_test_client.h"

namespace kernel::testing {
namespace {

using PushTest = KernelClientsTest;

// The default command equals kData in the table below, the command those cases hand to Push for
// picking out the frames.
protocol::Frame Payload(uint32_t cmd = 20230605) {
  auto p = protocol::NewPacket(cmd);
  p.WriteString("payload");
  return p.PackBytes();
}

// One row of the table: run `setup`, then `op`, then compare the result and the number of frames
// per client, and last let `check` look at the bytes.
struct PushCase {
  const char* name;
  std::function<std::optional<int64_t>()> op;  // the operation's result, if it has one
  // Left empty for operations that return nothing; the comparison then demands that `op` gave an
  // empty optional as well.
  std::optional<int64_t> result;
  uint32_t cmd;
  Counts want;  // a1 a2 b1 c1 d1 peer
  // Runs after the group cache is reset and outside Push, so it is the place to fill the caches a
  // case depends on.
  std::function<void()> setup = nullptr;
  // Called only when the counts matched, so it may index the first frame of any client that the
  // row expects one for.
  std::function<void(const std::array<std::vector<Bytes>, 6>&)> check = nullptr;
};

// Each row states the count for all six receivers, zeros included, so a frame that goes to one
// client too many fails as surely as a missing one.
TEST_F(PushTest, EveryPushReachesExactlyItsRecipients) {
  const uint32_t kData = 20230605;
  const std::vector<PushCase> cases = {
      {"to a user with two connections", [] { return int64_t(DispatchToUserCount(kA, Payload())); }, 2, kData,
       {1, 1, 0, 0, 0, 0}},
      {"to an offline user", [] { return int64_t(DispatchToUserCount(999, Payload())); }, 0, kData, {}},
      {"to a user without a count", [] { DispatchToUser(kB, Payload()); return std::optional<int64_t>{}; }, {}, kData,
       {0, 0, 1, 0, 0, 0}},
      {"to a user but one connection", [&] { return int64_t(DispatchToUserExcept(kA, id_[A1], Payload())); }, 1, kData,
       {0, 1, 0, 0, 0, 0}},
      {"to a user, skip id 0 skips none", [] { return int64_t(DispatchToUserExcept(kA, 0, Payload())); }, 2, kData,
       {1, 1, 0, 0, 0, 0}},
      {"to a list: order kept, duplicates twice, skip uid sent even when excluded",
       [&] {
         // kA is excluded and also the skip uid: it still gets the frame on a1, while a2 is the
         // skipped connection. kB stands twice in the list and gets two, kC is held back by the
         // set, and 999 has no connection.
         UIDSet ex{kA, kC};
         DispatchToUsers({kA, kB, kB, kC, 999}, kA, id_[A2], &ex, Payload());
         return std::optional<int64_t>{};
       },
       {}, kData, {1, 0, 2, 0, 0, 0}},
      {"to a list without exclusions",
       [] {
         // A null `exclude` together with skip uid 0 and skip connection 0 sends to everybody in
         // the list.
         DispatchToUsers({kC, kD}, 0, 0, nullptr, Payload());
         return std::optional<int64_t>{};
       },
       {}, kData, {0, 0, 0, 1, 1, 0}},
      {"to a set: delivered and offline counts",
       [&] {
         UIDSet ex{kC, 998};
         auto n = DispatchToUsersMap({kA, kB, kC, 998, 999}, kA, id_[A1], &ex, Payload());
         // Packs both counts into the single result: 2 delivered and 1 offline give 2 * 100 + 1 =
         // 201.
         return int64_t(n.delivered * 100 + n.offline);
       },
       // a2 and b1 delivered; 999 offline; 998 excluded, so not counted
       201, kData, {0, 1, 1, 0, 0, 0}},
      {"to a set: an offline skip uid is not counted offline",
       [] {
         // 997 has no connection but is the skip uid, so only kB counts: 1 * 100 + 0 = 100.
         auto n = DispatchToUsersMap({997, kB}, 997, 0, nullptr, Payload());
         return int64_t(n.delivered * 100 + n.offline);
       },
       100, kData, {0, 0, 1, 0, 0, 0}},
      {"user broadcast: every logged-in connection",
       [] { BroadcastSyncUser(ptl::PackUserRename(kA, "r")); return std::optional<int64_t>{}; }, {}, ptl::kCmdSyncUser,
       {1, 1, 1, 1, 1, 0}},
      {"group broadcast: cached members, muted included, skip connection left out",
       [&] {
         // The setup caches kA and kB with kB muted. kB must still get the frame, and of kA's two
         // connections only a2 does.
         BroadcastSyncGroup(kGid, Payload(), kA, id_[A1]);
         return std::optional<int64_t>{};
       },
       {}, kData, {0, 1, 1, 0, 0, 0}, [] { SetGroupMembersToCache(kGid, {kA, kB}, {kB}); }},
      {"group broadcast to an uncached group", [] { BroadcastSyncGroup(kGid, Payload(), 0, 0); return std::optional<int64_t>{}; },
       {}, kData, {}},
      {"department change: everyone and the peer",
       [] { NotifyDeptChange(4, 12, 3, "研发部", 2); return std::optional<int64_t>{}; }, {}, ptl::kCmdSyncDept,
       {1, 1, 1, 1, 1, 1}, nullptr,
       [](const auto& got) { EXPECT_EQ(got[P][0], *ptl::PackDeptNotify(4, 12, 3, "研发部", 2)); }},
      {"user added: everyone, no copy to the peer",
       [] { NotifyUserChange(4, 120, 3, "新人", "签名", 9); return std::optional<int64_t>{}; }, {}, ptl::kCmdSyncUser,
       {1, 1, 1, 1, 1, 0}, nullptr,
       [](const auto& got) { EXPECT_EQ(got[C1][0], *ptl::PackUserNotify(4, 120, 3, "新人", "签名", 9)); }},
      {"rename reaches users not named as recipients",
       [] { NotifyUserRename(kA, "新名字", {kB}); return std::optional<int64_t>{}; }, {}, ptl::kCmdSyncUser,
       {1, 1, 1, 1, 1, 0}, nullptr,
       [](const auto& got) { EXPECT_EQ(got[D1][0], *ptl::PackUserRename(kA, "新名字")); }},
      {"name colour to everyone", [] { NotifyUserNameColor(kA, 3, {}); return std::optional<int64_t>{}; }, {},
       ptl::kCmdSyncUser, {1, 1, 1, 1, 1, 0}, nullptr,
       [](const auto& got) { EXPECT_EQ(got[B1][0], *ptl::PackUserNameColor(kA, 3)); }},
      {"owner change to the cached members",
       [] { NotifyGroupOwnerChange(kGid, kA, kC); return std::optional<int64_t>{}; }, {}, ptl::kCmdSyncGroupOwner,
       {1, 1, 0, 1, 0, 0}, [] { SetGroupMembersToCache(kGid, {kA, kC}, {kC}); },
       [](const auto& got) {
         // The expected body is written out in field order and compared byte for byte, so a
         // changed field or a swapped owner pair shows up.
         ptl::PtlSyncGroupOwner o{200, 0, kGid, kA, kC};
         EXPECT_EQ(got[C1][0], *o.Pack());
       }},
      {"owner change of an uncached group sends nothing",
       [] { NotifyGroupOwnerChange(kGid, kA, kC); return std::optional<int64_t>{}; }, {}, ptl::kCmdSyncGroupOwner, {}},
      {"group sync with gid 0 sends nothing",
       [] { NotifyGroupSync(2, 0, kA, 0, "g", {}, {kA}); return std::optional<int64_t>{}; }, {}, ptl::kCmdSyncGroup, {}},
      {"group sync without recipients sends nothing",
       [] { NotifyGroupSync(2, kGid, kA, 0, "g", {kA}, {}); return std::optional<int64_t>{}; }, {}, ptl::kCmdSyncGroup,
       {}},
      {"group sync recipients deduplicated, 0 dropped",
       [] { NotifyGroupSync(3, kGid, kA, 0, "g", {}, {kA, kA, 0}); return std::optional<int64_t>{}; }, {},
       ptl::kCmdSyncGroup, {1, 1, 0, 0, 0, 0}, nullptr,
       [](const auto& got) {
         // The recipients {kA, kA, 0} shrink to kA alone, hence one frame on each of its two
         // connections instead of two.
         ptl::PtlSyncGroup g{200, 0, kGid, kA, 0, "g", 3};
         EXPECT_EQ(got[A1][0], *g.Pack());
       }},
      {"group created carries the members and leaves the cache alone",
       [] { NotifyGroupSync(5, kGid, kA, 0, "g", {kA, kB}, {kA, kB}); return std::optional<int64_t>{}; }, {},
       ptl::kCmdSyncGroup, {1, 1, 1, 0, 0, 0}, nullptr,
       [](const auto& got) {
         ptl::PtlSyncGroup g{200, 0, kGid, kA, 0, "g", 5};
         EXPECT_EQ(got[B1][0], *g.PackWithMembers({kA, kB}));
         // The cache was reset before this case and there is no setup, so a group found here could
         // only come from the notice itself.
         EXPECT_FALSE(GroupList().HasGroup(kGid));
       }},
      {"members added with their first message id",
       [] { NotifyGroupSync(0, kGid, kA, 77, "g", {kC}, {kC}); return std::optional<int64_t>{}; }, {},
       ptl::kCmdSyncGroup, {0, 0, 0, 1, 0, 0}, nullptr,
       [](const auto& got) {
         // 77 must arrive in the first message id field; the other group sync cases pass 0 there.
         ptl::PtlSyncGroup g{200, 0, kGid, kA, 77, "g", 0};
         EXPECT_EQ(got[C1][0], *g.PackWithMembers({kC}));
       }},
      {"text edits need edits",
       [] { NotifyGroupTextEdit(kGid, kA, "g", {}, {kA}); return std::optional<int64_t>{}; }, {}, ptl::kCmdSyncGroup,
       {}},
      {"text edits to the recipients",
       [] { NotifyGroupTextEdit(kGid, kB, "g", {{1, "公告"}}, {kB, kD}); return std::optional<int64_t>{}; }, {},
       ptl::kCmdSyncGroup, {0, 0, 1, 0, 1, 0}, nullptr,
       [](const auto& got) {
         // Kind 2 and message id 0 are not arguments of NotifyGroupTextEdit; the function puts
         // them in, and this pins both.
         ptl::PtlSyncGroup g{200, 0, kGid, kB, 0, "g", 2};
         EXPECT_EQ(got[D1][0], *g.PackWithTextEdits({{1, "公告"}}));
       }},
      {"friend relation with notice skips friend 0",
       [] { UpdateFriendRelation(kB, {0, kC}, true, true, "bee"); return std::optional<int64_t>{}; }, {},
       ptl::kCmdMarketResponse, {0, 0, 0, 1, 0, 0}, nullptr,
       [](const auto& got) {
         ptl::PtlMarketResponse r;
         r.RequestUID = kC;
         r.AnswerUID = kB;
         r.AnswerState = 7;
         r.Allow = true;
         r.AnswerName = "bee";
         EXPECT_EQ(got[C1][0], *r.Pack());
         // The relation must be there from both sides, and the skipped friend 0 must have left no
         // entry of its own.
         EXPECT_EQ(UserList().GetFriends(kB), std::vector<uint32_t>{kC});
         EXPECT_EQ(UserList().GetFriends(kC), std::vector<uint32_t>{kB});
         EXPECT_TRUE(UserList().GetFriends(0).empty());
       }},
      {"friend relation removed silently",
       [] { UpdateFriendRelation(kB, {kC}, false, false, ""); return std::optional<int64_t>{}; }, {},
       ptl::kCmdMarketResponse, {}, [] { UpdateFriendRelation(kB, {kC}, true, false, ""); },
       [](const auto&) {
         // The setup creates the relation first, so the case does not lean on the one before it;
         // the empty lists then prove that both directions were removed.
         EXPECT_TRUE(UserList().GetFriends(kB).empty());
         EXPECT_TRUE(UserList().GetFriends(kC).empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the groups that an earlier case cached; the uncached-group cases would otherwise find
    // them. The friend cache is not reset here.
    GroupList().ResetForTest();
    if (c.setup) c.setup();
    std::optional<int64_t> result;
    auto got = Push([&] { result = c.op(); }, c.cmd);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(CountsOf(got), c.want);
    // Repeats the count comparison because EXPECT_EQ does not stop the case, and a check would
    // then read got[...][0] from an empty list.
    if (c.check && CountsOf(got) == c.want) c.check(got);
  }
}

TEST_F(PushTest, LongMemberListsArriveInFramesThatFit) {
  std::vector<uint32_t> members;
  // 9000 ids of 32 bits take 36000 bytes, more than the 32767 allowed for a frame below, so the
  // list has to be split.
  for (uint32_t i = 1; i <= 9000; ++i) members.push_back(i);
  auto got = Push([&] { NotifyGroupSync(1, kGid, kA, 0, "g", members, {kB}); }, ptl::kCmdSyncGroup);
  ASSERT_EQ(got[B1].size(), 2u);
  std::vector<uint32_t> back;
  for (const auto& f : got[B1]) {
    EXPECT_LE(f.size(), 32767u);
    auto p = protocol::NewPacketFromBytes(Bytes(f));
    ptl::PtlSyncGroup g;
    // Unpack must come before ReadGroupMembers: both read from the same packet, and the members
    // follow the head.
    g.Unpack(p);
    EXPECT_EQ(g.Kind, 1);
    for (uint32_t id : ptl::ReadGroupMembers(p)) back.push_back(id);
  }
  // Compared without sorting, so a lost, repeated or reordered id at the seam between the two
  // frames fails.
  EXPECT_EQ(back, members);
}

TEST_F(PushTest, QueriesOfOnlineUsers) {
  UserList().UpdateUserAver(kB, 5);
  UserList().UpdateUserState(kB, 3);
  auto all = GetAllUserStatesForLogin();
  // The query promises no order, so the entries are sorted by uid to make all[1] kB.
  std::sort(all.begin(), all.end(), [](auto& x, auto& y) { return x.uid < y.uid; });
  // kA has two connections yet counts once: four users, not five connections.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1], (UserOnlineState{kB, 5, 3}));

  auto uids = OnlineUserUIDs();
  std::sort(uids.begin(), uids.end());
  EXPECT_EQ(uids, (std::vector<uint32_t>{kA, kB, kC, kD}));

  EXPECT_TRUE(GetFriendListWithStates(kA).empty());
  // 999 is not online; it must still be listed, with zeros for aver and state.
  InitUserFriends(kA, {kB, 999});
  auto friends = GetFriendListWithStates(kA);
  std::sort(friends.begin(), friends.end(), [](auto& x, auto& y) { return x.uid < y.uid; });
  EXPECT_EQ(friends, (std::vector<UserOnlineState>{{kB, 5, 3}, {999, 0, 0}}));
}

TEST_F(PushTest, KickEndsEveryConnectionWithTheNoticeAndOneOfflineState) {
  LogCapture log;
  EXPECT_EQ(KickUser(0, 5), 0u);
  EXPECT_EQ(KickUser(999, 5), 0u);
  // Neither uid 0 nor an offline user may leave a kick line in the log.
  EXPECT_EQ(log.Text().find("强制下线"), std::string::npos);

  EXPECT_EQ(KickUser(kA, 5), 2u);
  // The notice is read before the wait for the close, which checks their order on both of kA's
  // connections.
  for (Who w : {A1, A2}) {
    auto notice = c_[w]->ReadCmd(ptl::kCmdOffline);
    ASSERT_TRUE(notice) << kWhoName[w];
    EXPECT_EQ(*notice, *(ptl::PtlOffline{200, 0, 5}.Pack()));
    EXPECT_TRUE(c_[w]->WaitClosed()) << kWhoName[w];
  }
  EXPECT_NE(log.Text().find(fmt::format("[kernel] INFO: UID=101 被服务端强制下线: connID={} remote=127.0.0.1:", id_[A1])),
            std::string::npos)
      << log.Text();
  // The user leaves the online list some time after the clients see the close, so this polls
  // instead of testing once.
  EXPECT_TRUE(WaitUntil([] { return !IsUserOnline(kA); }));

  // Another user sees user 101 go offline exactly once.
  auto offlineEntries = [](const Bytes& f) {
    // Counts entries, not frames, since one state broadcast can carry several users.
    int n = 0;
    if (CmdOf(f) == ptl::kCmdBroadcastState)
      for (auto [uid, state] : kvtest::StateEntries(f)) n += uid == kA && state == 7;
    return n;
  };
  int offline = 0;
  // Reads until the first offline entry shows up; the limit of 50 frames and the break on a
  // missing one keep a failure from hanging the test.
  for (int i = 0; i < 50 && offline == 0; ++i) {
    auto f = c_[C1]->ReadCmd(ptl::kCmdBroadcastState);
    if (!f) break;
    offline += offlineEntries(*f);
  }
  // The marker ends the search for a second entry: everything c1 receives ahead of it is counted
  // too, so a repeated offline state would make the total 2.
  BroadcastSyncDept(TestClient::Marker(42));
  for (const auto& f : c_[C1]->ReadUntilMarker(42)) offline += offlineEntries(f);
  EXPECT_EQ(offline, 1);
}

}  // namespace
}  // namespace kernel::testing
