/*
 * Checks member roles, manager changes, owner transfer, capacity, speaking bans and mute rules by
 * calling the db functions and then reading the stored rows back. Users and groups come from the
 * fixture's helpers, and raw SQL creates a state the ordinary calls would not leave. Groups that
 * must end up dissolved are prepared first and soft-deleted last, because manager changes are
 * refused afterwards. The transfer hook is shared by the whole process, so the test that sets it
 * also clears it.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "server/db/dao_group.h"
#include "server/db/directory_test_env.h"

namespace db {
namespace {

class DirectoryGroupRolesTest : public testenv::DirectoryDB {
 protected:
  // Reads the stored type directly, since GetGroupMemberRole would hide a stale 2 and report the
  // owner as 2 whatever the row says.
  int64_t Type(uint32_t gid, uint32_t uid) {
    return Count("SELECT type FROM vorn_groupuser WHERE gid = ? AND uid = ?", {gid, uid});
  }
};

// Puts the same ids through GetGroupMemberRole and IsGroupManager, because the two differ on
// purpose for dissolved groups.
TEST_P(DirectoryGroupRolesTest, RolesFollowRootUIDNotTheMemberRow) {
  uint32_t owner = AddUser("owner"), mgr = AddUser("mgr"), stale = AddUser("stale"), plain = AddUser("plain"),
           outsider = AddUser("out");
  uint32_t g = AddGroup(owner, "g", {mgr, stale, plain});
  uint32_t gone = AddGroup(owner, "gone", {mgr});
  ASSERT_FALSE(SetGroupMemberManager(g, mgr, true).err);
  // Has to precede the soft delete: a dissolved group accepts no manager changes, and the last
  // cases need a manager row in one.
  ASSERT_FALSE(SetGroupMemberManager(gone, mgr, true).err);
  Exec("UPDATE vorn_groupuser SET type = 2 WHERE gid = ? AND uid = ?", {g, stale});
  ASSERT_FALSE(DeleteGroupSoft(gone));

  struct Case {
    uint32_t gid, uid;
    int role;
    bool manager;
  };
  const Case cases[] = {
      {g, owner, 2, true},         // the owner's own row says 0
      {g, mgr, 1, true},
      {g, stale, 0, false},        // type 2 left on a user who is not rootuid
      {g, plain, 0, false},
      {g, outsider, -1, false},
      {0, owner, -1, false},
      {g, 0, -1, false},
      {gone, owner, -1, true},     // a dissolved group's owner still manages it
      {gone, mgr, -1, true},
      {g + 1000, owner, -1, false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(GetGroupMemberRole(k.gid, k.uid), k.role) << k.gid << "/" << k.uid;
    EXPECT_EQ(IsGroupManager(k.gid, k.uid), k.manager) << k.gid << "/" << k.uid;
  }
  // The owner's row is 0 and the stale row is 2, so the filter on type 1 leaves one uid.
  EXPECT_EQ(GetGroupManagerUIDs(g), std::vector<uint32_t>{mgr});
  EXPECT_EQ(comm::json::Encode(UIDListJSON(GetGroupManagerUIDs(g + 1000))).value_or(""), "[]");
}

// The cases run in order on the same rows. The last three promote m, repeat the promotion without
// a write, and demote again, so moving one changes what the next expects.
TEST_P(DirectoryGroupRolesTest, MakingAndUnmakingManagers) {
  uint32_t owner = AddUser("owner"), m = AddUser("m"), out = AddUser("out");
  uint32_t g = AddGroup(owner, "grp", {m});
  uint32_t gone = AddGroup(owner, "gone", {m});
  ASSERT_FALSE(DeleteGroupSoft(gone));
  struct Case {
    uint32_t gid, uid;
    bool manager;
    const char* err;  // "" for none
    bool changed;
    int64_t typeAfter;
  };
  const Case cases[] = {
      {gone, m, true, "群组不存在或者已经解散", false, 0},
      {g, owner, true, "群主不能设为管理员", false, 0},
      {g, out, true, "该用户不是群成员", false, -1},
      {g, m, true, "", true, 1},
      {g, m, true, "", false, 1},  // already a manager: nothing written
      {g, m, false, "", true, 0},
  };
  for (const auto& k : cases) {
    SetManagerResult r = SetGroupMemberManager(k.gid, k.uid, k.manager);
    EXPECT_EQ(r.err.Text(), k.err) << k.gid << "/" << k.uid;
    EXPECT_EQ(r.changed, k.changed) << k.gid << "/" << k.uid;
    // Refused changes in a live group must still report its name and owner. The dissolved group is
    // left out, as its row is never read into the result.
    if (k.gid == g) {
      EXPECT_EQ(r.name, "grp");
      EXPECT_EQ(r.rootUID, owner);
    }
    // A typeAfter of -1 marks a user without a member row, so there is no type to compare.
    if (k.typeAfter >= 0) {
      EXPECT_EQ(Type(k.gid, k.uid), k.typeAfter);
    }
  }
}

// Each case passes the checks before the one it aims at. For example, b to c uses two real
// members, so only the owner comparison can refuse it.
TEST_P(DirectoryGroupRolesTest, OwnerTransferChecksInOrder) {
  uint32_t a = AddUser("a"), b = AddUser("b"), c = AddUser("c"), out = AddUser("out");
  uint32_t g = AddGroup(a, "grp", {b, c});
  uint32_t gone = AddGroup(a, "gone", {b});
  ASSERT_FALSE(DeleteGroupSoft(gone));
  struct Case {
    uint32_t gid, from, to;
    std::string err;
  };
  const Case cases[] = {
      {0, a, b, "参数无效"},
      {g, 0, b, "参数无效"},
      {g, a, a, "新群主与现任群主相同"},
      {g + 1000, a, b, "查询群失败: record not found"},
      {gone, a, b, "群已解散"},
      {g, b, c, fmt::format("发起者不是现任群主（现任 rootuid={}）", a)},
      {g, a, out, "新群主不是群成员"},
  };
  for (const auto& k : cases) {
    auto r = TransferGroupOwnerByOwner(k.gid, k.from, k.to);
    ASSERT_FALSE(r) << k.err;
    EXPECT_EQ(r.error().Text(), k.err);
  }
  // None of the refusals above may have moved rootuid.
  EXPECT_EQ(Count("SELECT rootuid FROM vorn_group WHERE gid = ?", {g}), a);

  // a's row (written with type 0 at creation) stays 0; b becomes 2.
  auto name = TransferGroupOwnerByOwner(g, a, b);
  ASSERT_TRUE(name) << name.error().Text();
  EXPECT_EQ(*name, "grp");
  EXPECT_EQ(Count("SELECT rootuid FROM vorn_group WHERE gid = ?", {g}), b);
  EXPECT_EQ(Type(g, b), 2);
  EXPECT_EQ(Type(g, a), 0);
  // Back to a: b's owner row drops to 0. A manager row of an old owner stays.
  ASSERT_TRUE(TransferGroupOwnerByOwner(g, b, a));
  EXPECT_EQ(Type(g, b), 0);
  ASSERT_FALSE(SetGroupMemberManager(g, c, true).err);
  // Called directly, this changes member types only, so rootuid remains a. As old owner c has a
  // type 1 row, which the condition on type 2 leaves alone.
  SyncGroupOwnerType(g, c, b);
  EXPECT_EQ(Type(g, c), 1);
  EXPECT_EQ(Type(g, b), 2);
}

// Exactly one of two transfers from the same owner may win, and the loser must leave no trace in
// the member rows.
TEST_P(DirectoryGroupRolesTest, ConcurrentTransfersFromOneOwner) {
  uint32_t a = AddUser("a"), b = AddUser("b"), c = AddUser("c");
  uint32_t g = AddGroup(a, "grp", {b, c});
  // Both transfers pass their checks before either writes.
  std::barrier both(2);
  // Each transfer waits in the hook after reading a as owner, until the other arrives. If one
  // failed an earlier check it would never reach the barrier, and the other would wait forever.
  SetTransferGuardHookForTest([&] { both.arrive_and_wait(); });
  comm::Result<std::string> toB, toC;
  std::thread tb([&] { toB = TransferGroupOwnerByOwner(g, a, b); });
  std::thread tc([&] { toC = TransferGroupOwnerByOwner(g, a, c); });
  tb.join();
  tc.join();
  // The hook refers to the local barrier, so it must be gone before this test returns. It is
  // cleared only after both threads have joined.
  SetTransferGuardHookForTest(nullptr);
  ASSERT_NE(toB.has_value(), toC.has_value());
  const auto& lost = toB ? toC : toB;
  EXPECT_EQ(lost.error().Text(), "群主已被并发修改");
  const uint32_t winner = toB ? b : c, loser = toB ? c : b;
  EXPECT_EQ(Count("SELECT rootuid FROM vorn_group WHERE gid = ?", {g}), winner);
  EXPECT_EQ(Type(g, winner), 2);
  // The losing call returns before SyncGroupOwnerType, so its candidate never receives type 2.
  EXPECT_EQ(Type(g, loser), 0);
}

TEST_P(DirectoryGroupRolesTest, CapacitySpeakingAndMuteRules) {
  uint32_t a = AddUser("a"), b = AddUser("b");
  uint32_t g = AddGroup(a, "g", {b});
  uint32_t gone = AddGroup(a, "gone", {b});
  ASSERT_FALSE(UpdateGroupBanSpeak(g, true));
  // The ban is stored before the group is dissolved, so the false expected below comes from the
  // deleted filter and not from an unset flag.
  ASSERT_FALSE(UpdateGroupBanSpeak(gone, true));
  ASSERT_FALSE(DeleteGroupSoft(gone));
  GroupCapacity cap = GetGroupCapacity(g);
  EXPECT_TRUE(cap.ok);
  // The owner has a member row as well, so one owner and b make 2.
  EXPECT_EQ(cap.count, 2);
  EXPECT_EQ(cap.maxUser, 500u);
  EXPECT_FALSE(GetGroupCapacity(gone).ok);
  EXPECT_TRUE(IsGroupBanSpeak(g));
  EXPECT_FALSE(IsGroupBanSpeak(gone));
  EXPECT_FALSE(IsGroupBanSpeak(0));

  EXPECT_EQ(comm::json::Encode(MuteRuleListJSON(*GetMuteRulesByUID(b))).value_or(""), "[]");
  ASSERT_FALSE(UpdateMuteRule(b, 1, g, 2));
  EXPECT_EQ(GetMuteRule(b, 1, g).value_or(-1), 2);
  // The same uid, flag type and id again: the rule goes from 2 to 1 and the table still holds one
  // row.
  ASSERT_FALSE(UpdateMuteRule(b, 1, g, 1));
  EXPECT_EQ(GetMuteRule(b, 1, g).value_or(-1), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_mute"), 1);
  // Another flag type makes another key, so this adds a second rule, the only one left after the
  // delete below.
  ASSERT_FALSE(UpdateMuteRule(b, 0, a, 3));
  auto rules = GetMuteRulesByUID(b);
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->size(), 2u);
  ASSERT_FALSE(DeleteMuteRule(b, 1, g));
  auto none = GetMuteRule(b, 1, g);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(comm::ErrorKind::NotFound));
  EXPECT_EQ(comm::json::Encode(MuteRuleListJSON(*GetMuteRulesByUID(b))).value_or(""),
            fmt::format(R"([{{"flag_type":0,"flag_id":{},"mute_rule":3}}])", a));
}

KV_DIRECTORY_ENGINES(DirectoryGroupRolesTest);

}  // namespace
}  // namespace db
