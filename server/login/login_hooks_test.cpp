// The Kernel's hooks as the server binds them, driven by Kernel clients over
// loopback TCP: which accounts may bind a connection, status reports stored
// per sender, group packets to groups the Kernel has not cached, the owner
// transfer, avatar versions, and the answers when the database is gone.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "server/db/dao_reg_pending.h"
#include "server/db/db_init.h"
#include "server/kernel/group_list.h"
#include "server/kernel/user_list.h"
#include "server/login/login_hooks_test_env.h"

namespace login {
namespace {

using comm::Any;
using namespace login::testing;
namespace ptl = kernel::ptl;

// The reason of an offline notice (20230604).
int ReasonOf(const Bytes& f) {
  Bytes p = kvtest::FramePayload(f);
  return p.size() > 6 ? p[6] : -1;
}

Bytes OwnerTransfer(uint32_t uid, uint32_t gid, uint32_t oldOwner, uint32_t newOwner) {
  ptl::PtlSyncGroupOwner t;
  t.UID = uid;
  t.GroupID = gid;
  t.OldOwner = oldOwner;
  t.NewOwner = newOwner;
  return *t.Pack();
}

Bytes GroupChanged(uint32_t op, uint32_t gid) {
  ptl::PtlSyncGroup g;
  g.OperatorUID = op;
  g.GroupID = gid;
  g.Kind = ptl::kGroupChanged;
  return *g.Pack();
}

using HooksTest = HookedLoginTest;

TEST_P(HooksTest, OnlyLiveAccountsBindAConnection) {
  uint32_t ok = AddUser("ok"), off = AddUser("off"), pending = AddUser("pending");
  SetRight(off, "login_login", 0);
  ASSERT_FALSE(db::InsertRegPending(pending, "pending", "pending"));
  struct Case {
    const char* what;
    uint32_t uid;
    bool bound;
  } cases[] = {
      {"live account", ok, true},
      {"login right off", off, false},
      {"awaiting approval", pending, false},
      {"no such account", 990001, false},
  };
  for (uint8_t kind : {1, 2}) {
    for (const auto& c : cases) {
      auto& client = Connect();
      client.Send(kvtest::LoginFrame(c.uid, 1, kind));
      if (c.bound) {
        EXPECT_TRUE(client.ReadCmd(ptl::kCmdLoginFast)) << c.what;
        continue;
      }
      auto notice = client.ReadCmd(ptl::kCmdOffline);
      ASSERT_TRUE(notice) << c.what << " kind " << int(kind);
      EXPECT_EQ(ReasonOf(*notice), 5) << c.what;
      EXPECT_TRUE(client.WaitClosed()) << c.what;
      EXPECT_FALSE(kernel::IsUserOnline(c.uid)) << c.what;
    }
  }
}

TEST_P(HooksTest, AUserWithoutMultiLoginKeepsOnlyTheNewestConnection) {
  uint32_t single = AddUser("single"), multi = AddUser("multi");
  SetRight(single, "login_multiple", 0);
  auto& first = Connect(single);
  Connect(single);
  auto notice = first.ReadCmd(ptl::kCmdOffline);
  ASSERT_TRUE(notice);
  EXPECT_EQ(ReasonOf(*notice), 2);
  auto& m1 = Connect(multi);
  Connect(multi);
  EXPECT_TRUE(Received(m1, ptl::kCmdOffline).empty());
  EXPECT_EQ(kernel::UserList().FindUser(multi).size(), 2u);
}

TEST_P(HooksTest, StatusReportsAreStoredPerSender) {
  uint32_t a = AddUser("a"), b = AddUser("b"), r = AddUser("r");
  Sent a1 = SendUser(a, r), b1 = SendUser(b, r), a2 = SendUser(a, r), other = SendUser(b, a);
  uint32_t gid = AddGroup(a, {r});
  uint64_t g1 = SendGroup(gid, a), g2 = SendGroup(gid, a);
  auto& rc = Connect(r);

  // Entries from A, B, A; one more that names the wrong sender and one of a
  // conversation the reporter is not part of.
  rc.Send(kvtest::StatusReportFrame(0, 0, r, 4,
                       {{a1.mid, a}, {b1.mid, b}, {a2.mid, a}, {other.mid, a}, {other.mid, b}}));
  rc.Send(kvtest::StatusReportFrame(ptl::kStatusKindGroup, gid, r, 32, {{g1, a}, {g2, a}}));
  rc.Send(kvtest::StatusReportFrame(ptl::kStatusKindGroup, gid, r, 4, {}));
  auto status = [&](uint64_t mid) {
    return Count("SELECT status FROM vorn_msg_status_user WHERE mid = ?", {mid});
  };
  auto groupStatus = [&](uint64_t mid) {
    return Count(fmt::format("SELECT COALESCE(MAX(status), -1) FROM vorn_msg_group_{}_status WHERE mid = ? AND recv_uid = ?",
                             gid),
                 {mid, r});
  };
  EXPECT_TRUE(kvtest::WaitUntil([&] { return status(a1.mid) == 6 && status(b1.mid) == 6 && status(a2.mid) == 6; }));
  EXPECT_TRUE(kvtest::WaitUntil([&] { return groupStatus(g1) == 32 && groupStatus(g2) == 32; }));
  EXPECT_EQ(status(other.mid), 2);
}

TEST_P(HooksTest, GroupPacketsToAnUncachedGroupLoadItFromTheDatabase) {
  uint32_t a = AddUser("a"), b = AddUser("b"), c = AddUser("c");
  uint32_t gid = AddGroup(a, {b, c});
  ASSERT_FALSE(db::UpdateMuteRule(c, 1, gid, 2));
  auto& ac = Connect(a);
  auto& bc = Connect(b);
  auto& cc = Connect(c);

  // A packet for a group without members reaches nobody and caches nothing.
  uint32_t empty = AddGroup(a, {});
  Exec("DELETE FROM vorn_groupuser WHERE gid = ?", {empty});
  Settle(ac, kvtest::UserNoticeFrame(a, empty, ptl::kUserSyncGroupAver));
  EXPECT_FALSE(kernel::GroupList().HasGroup(empty));

  // Kind 14 leaves the muted member out.
  const int64_t aver = Count("SELECT aver FROM vorn_group WHERE gid = ?", {gid});
  Settle(ac, kvtest::UserNoticeFrame(a, gid, ptl::kUserSyncGroupAver));
  EXPECT_EQ(Received(bc, ptl::kCmdSyncUser).size(), 1u);
  EXPECT_TRUE(Received(cc, ptl::kCmdSyncUser).empty());
  auto cached = kernel::GetGroupMembersFromCache(gid);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->members, (kernel::UIDSet{a, b, c}));
  EXPECT_EQ(cached->muted, (kernel::UIDSet{c}));
  EXPECT_EQ(Count("SELECT aver FROM vorn_group WHERE gid = ?", {gid}), aver + 1);

  // A group notice of an uncached group reaches the muted member too.
  kernel::GroupList().RemoveGroup(gid);
  Settle(ac, GroupChanged(a, gid));
  EXPECT_EQ(Received(bc, ptl::kCmdSyncGroup).size(), 1u);
  EXPECT_EQ(Received(cc, ptl::kCmdSyncGroup).size(), 1u);
  EXPECT_TRUE(kernel::GroupList().HasGroup(gid));
}

TEST_P(HooksTest, OnlyTheOwnerTransfersAGroup) {
  uint32_t a = AddUser("a", "pw", "甲"), b = AddUser("b", "pw", "乙"), c = AddUser("c");
  uint32_t gid = AddGroup(a, {b, c});
  auto& ac = Connect(a);
  auto& bc = Connect(b);
  auto& cc = Connect(c);
  const int64_t version = DataVersion(c);
  auto root = [&] { return Count("SELECT rootuid FROM vorn_group WHERE gid = ?", {gid}); };

  // The packet's old owner is not what decides.
  Settle(ac, OwnerTransfer(a, gid, 777, b));
  EXPECT_EQ(root(), b);
  EXPECT_EQ(Received(bc, ptl::kCmdSyncGroupOwner).size(), 1u);
  EXPECT_EQ(Received(cc, ptl::kCmdSyncGroupOwner).size(), 1u);
  EXPECT_EQ(DataVersion(c), version + 1);
  OperLogRow log = WaitOperLog(107);
  EXPECT_EQ(log.operUID, a);
  EXPECT_EQ(log.targetID, gid);
  EXPECT_EQ(log.targetName, "g");
  EXPECT_EQ(log.oldValue, "甲");
  EXPECT_EQ(log.newValue, "乙");
  EXPECT_EQ(log.ip, "127.0.0.1");

  // A refusal is logged and relayed to nobody.
  StartLogCapture();
  Settle(cc, OwnerTransfer(c, gid, b, c));
  EXPECT_EQ(root(), b);
  for (auto* x : {&ac, &bc}) EXPECT_TRUE(Received(*x, ptl::kCmdSyncGroupOwner).empty());
  std::string log2 = Log();
  EXPECT_NE(log2.find(fmt::format("[group] WARN: 群主转让未落库: gid={} connUID={} 包内old={} new={} 原因=", gid, c, b, c)),
            std::string::npos)
      << log2;
  EXPECT_NE(log2.find("已拒绝群主转让"), std::string::npos) << log2;
}

TEST_P(HooksTest, WithoutADatabaseTheHooksAnswerTheirSafeValues) {
  uint32_t a = AddUser("a");
  auto& ac = Connect(a);
  StartLogCapture();
  db::SetDatabaseHandle(nullptr);
  // A raised avatar version that cannot be stored is 0 on the connections.
  Settle(ac, kvtest::UserNoticeFrame(a, 0, ptl::kUserSyncAver));
  auto& other = Connect();
  other.Send(kvtest::LoginFrame(a, 1));
  // A failed check closes the connection without telling the client why.
  EXPECT_FALSE(other.ReadCmd(ptl::kCmdOffline));
  EXPECT_TRUE(other.WaitClosed());
  db::SetDatabaseHandle(h_);
  EXPECT_NE(Log().find("IncrementUserAver error: "), std::string::npos) << Log();
  EXPECT_EQ(kernel::GetAllUserStatesForLogin().front().aver, 0u);
}

KV_LOGIN_ALL_ENGINES(HooksTest);

}  // namespace
}  // namespace login
