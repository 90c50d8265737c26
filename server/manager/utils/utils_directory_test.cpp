// Department, group, membership and visibility operations on each engine:
// rows, roles, rule texts and operation records read back from the
// database, the Kernel's group cache read back from the process.
#include "server/db/dao_dept.h"
#include "server/db/dao_message_group.h"
#include "server/db/dao_visibility.h"
#include "server/manager/utils/utils_dept.h"
#include "server/manager/utils/utils_directory_test_env.h"
#include "server/manager/utils/utils_group.h"
#include "server/manager/utils/utils_visibility.h"

#include <functional>
#include <latch>
#include <thread>

namespace manager {
namespace {

// Takes a few departments through creation, rename, move and deletion and reads the rows back in
// between. The steps build on each other: the order -7 set by the rename is checked again after
// the move.
TEST_P(DirectoryOpsTest, DepartmentChanges) {
  auto a = CreateDept("研发部", 0);
  ASSERT_TRUE(a) << a.error().Text();
  auto b = CreateDept("前端组", a->DID);
  auto c = CreateDept("孤儿", 999);  // its parent is not checked
  ASSERT_TRUE(b && c);
  // Every new department is ordered after all the others, whatever its parent.
  EXPECT_EQ(a->ROrder, 1);
  EXPECT_EQ(b->ROrder, 2);
  EXPECT_EQ(c->ROrder, 3);

  // A comm::Error tests true when it carries a failure, so ASSERT_FALSE asserts success here, and
  // EXPECT_TRUE for the unknown did 4242 asserts a failure.
  ASSERT_FALSE(UpdateDept(b->DID, "前端", -7));
  auto got = db::GetDeptByID(b->DID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "前端");
  EXPECT_EQ(got->ROrder, -7);
  // A rename leaves the parent alone.
  EXPECT_EQ(got->PDID, a->DID);
  EXPECT_TRUE(UpdateDept(4242, "x", 1));

  // Under its own child: refused and nothing written.
  comm::Error refused = UpdateDeptParent(a->DID, b->DID);
  EXPECT_TRUE(refused.Is(comm::ErrorKind::Invalid));
  EXPECT_EQ(refused.Text(), "不能移动到子部门下");
  EXPECT_EQ(db::GetDeptByID(a->DID)->PDID, 0);
  // To the top: the order stays.
  ASSERT_FALSE(UpdateDeptParent(b->DID, 0));
  EXPECT_EQ(db::GetDeptByID(b->DID)->PDID, 0);
  EXPECT_EQ(db::GetDeptByID(b->DID)->ROrder, -7);

  // A stored parent loop x -> y -> x: the walk ends.
  int64_t x = AddDept("x"), y = AddDept("y");
  // The loop is written with plain SQL because UpdateDeptParent would refuse the second of these
  // two moves.
  Exec("UPDATE vorn_dept SET pdid = ? WHERE did = ?", {y, x});
  Exec("UPDATE vorn_dept SET pdid = ? WHERE did = ?", {x, y});
  struct Case {
    int64_t a, b;
    bool want;
  } cases[] = {{a->DID, a->DID, false}, {x, y, true},  {y, x, true},   {a->DID, x, false},
               {a->DID, 0, false},      {x, 4242, false}, {999, c->DID, true}};
  // A department is not above itself outside a loop, as the walk first compares the parent of b.
  // 999 counts as above c although it has no row, because c stores it as its parent, while 4242
  // has no row to start from and gives false.
  for (const auto& cs : cases) EXPECT_EQ(isDescendant(cs.a, cs.b), cs.want) << cs.a << " above " << cs.b;
  // The walk up from x meets y, then x again, and stops without having met a, so the move is
  // allowed. An empty error stands for success.
  EXPECT_EQ(UpdateDeptParent(a->DID, x), comm::Error());

  ASSERT_FALSE(DeleteDept(c->DID));
  EXPECT_FALSE(db::GetDeptByID(c->DID));
  EXPECT_TRUE(DeleteDept(c->DID));  // a missing department fails
}

// "A under B" and "B under A" at the same moment: one move is stored, the
// other is refused as a move under a child, and no department leaves the
// tree through a parent loop.
TEST_P(DirectoryOpsTest, RacingOppositeMoves) {
  // One attempt could miss the race, so it is repeated. Each round takes two new departments at
  // the top, which keeps it independent of the moves stored before.
  constexpr int kPairs = 200;
  for (int i = 0; i < kPairs; ++i) {
    const int64_t a = AddDept(fmt::format("a{}", i)), b = AddDept(fmt::format("b{}", i));
    // Both threads wait here until the other has arrived, so the two moves start as close together
    // as possible.
    std::latch start(2);
    comm::Error moved[2];
    std::thread first([&] {
      start.arrive_and_wait();
      // Each thread writes its own element, and both are read after the joins, so no lock is
      // needed.
      moved[0] = UpdateDeptParent(a, b);
    });
    std::thread second([&] {
      start.arrive_and_wait();
      moved[1] = UpdateDeptParent(b, a);
    });
    first.join();
    second.join();
    // An empty error counts as a stored move. A sum of 2 would mean that both went through and
    // closed a loop, a sum of 0 that neither did.
    const int stored = (moved[0] ? 0 : 1) + (moved[1] ? 0 : 1);
    ASSERT_EQ(stored, 1) << "pair " << i << ": " << moved[0].Text() << " / " << moved[1].Text();
    // One of the two is a failure by now, and this picks it. The kind matters: a database error
    // would also leave one move stored but would not be Invalid.
    const comm::Error& refused = moved[0] ? moved[0] : moved[1];
    EXPECT_TRUE(refused.Is(comm::ErrorKind::Invalid)) << "pair " << i << ": " << refused.Text();
  }
  auto all = GetAllDepts();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), size_t{2 * kPairs});
  size_t reached = 0;
  // The lambda calls itself by name, which needs a declared type; std::function gives it one.
  std::function<void(const std::vector<DeptTreeNode>&)> count = [&](const std::vector<DeptTreeNode>& nodes) {
    for (const DeptTreeNode& n : nodes) {
      ++reached;
      count(n.Children);
    }
  };
  // A pair closed into a loop hangs under no department reachable from 0, so reached would fall
  // short of the 400 rows.
  count(BuildDeptTreeWithUsers(*all, 0, false));
  EXPECT_EQ(reached, all->size());
}

// Creation order and rorder are set against each other: 一部 is created after 总部 but has order 1
// against 2 and must come first.
TEST_P(DirectoryOpsTest, DepartmentTreeAndMembers) {
  int64_t top = AddDept("总部", 0, 2), first = AddDept("一部", 0, 1), child = AddDept("子部", top, 0);
  AddDept("孤儿", 777, 0);
  uint32_t u1 = AddUser("u1", "甲"), u2 = AddUser("u2", "乙");
  // Both memberships have order 1, and u2 is stored first, so the result below shows that the uid
  // decides between equal orders.
  AddDeptUser(u2, child, 1);
  AddDeptUser(u1, child, 1);
  AddDeptUser(4000, child, 0);  // a member without a user row

  auto users = GetDeptUsers(child);
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 3u);
  // The membership with order 0 leads, although it was stored last and its uid has no user row.
  EXPECT_EQ((*users)[0].UID, 4000u);
  EXPECT_EQ((*users)[0].Name, "");
  EXPECT_EQ((*users)[1].UID, std::min(u1, u2));
  // A department without members is an empty list, not an error.
  auto none = GetDeptUsers(first);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto all = GetAllDepts();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ(all->front().DID, child);  // rorder 0 first, then did
  EXPECT_EQ(all->front().DiskSize, 8192u);

  // 孤儿 is absent because its parent 777 is not in the list. The user_count of 3 includes the
  // member without a user row, and no users key appears because members were not asked for.
  // Doubled braces are how fmt::format writes a single one.
  auto plain = comm::json::Encode(DeptTreeJSON(BuildDeptTreeWithUsers(*all, 0, false)));
  EXPECT_EQ(*plain, fmt::format(
                        R"([{{"id":{},"name":"一部","parent_id":0,"sort":1,"disk_size":8192,"reg_switch":0,)"
                        R"("child_count":0,"user_count":0}},{{"id":{},"name":"总部","parent_id":0,"sort":2,)"
                        R"("disk_size":8192,"reg_switch":0,"child_count":1,"user_count":0,"children":[{{"id":{},)"
                        R"("name":"子部","parent_id":{},"sort":0,"disk_size":8192,"reg_switch":0,"child_count":0,)"
                        R"("user_count":3}}]}}])",
                        first, top, child, top));
  auto withUsers = BuildDeptTreeWithUsers(*all, 0, true);
  // Four departments give two roots: 子部 is nested under 总部 and 孤儿 is not reached.
  ASSERT_EQ(withUsers.size(), 2u);
  EXPECT_TRUE(withUsers[0].Users.empty());
  ASSERT_EQ(withUsers[1].Children.size(), 1u);
  EXPECT_EQ(withUsers[1].Children[0].Users.size(), 3u);

  auto stats = GetDeptStats();
  ASSERT_TRUE(stats);
  // The orphan counts as a department, while uid 4000 has a membership but no row in vorn_user,
  // which leaves two users.
  EXPECT_EQ(stats->DeptCount, 4);
  EXPECT_EQ(stats->UserCount, 2);

  // Market mode: an empty list without touching the tables.
  LoadConfig("[runtime]\nrun_mode = 1\n");
  Exec("DROP TABLE vorn_deptuser");
  auto market = GetAllDepts();
  ASSERT_TRUE(market);
  // vorn_dept still holds its four rows, so the empty list comes from the mode and not from a lack
  // of data.
  EXPECT_TRUE(market->empty());
}

TEST_P(DirectoryOpsTest, GroupCreateUpdateAndDissolve) {
  owner_ = AddUser("owner", "老板");
  uint32_t b = AddUser("b"), c = AddUser("c");
  int64_t vOwner = DataVersion(owner_), vB = DataVersion(b);
  // The list holds b twice, the owner and a 0. Three rows result, for the owner, b and c, so
  // repeats, the owner and 0 add nothing.
  auto gid = CreateGroup("团", owner_, {b, c, b, owner_, 0});
  ASSERT_TRUE(gid) << gid.error().Text();
  EXPECT_EQ(MemberRows(*gid), 3);
  // Role gives 2 for the owner and 0 for an ordinary member; tests further down read -1 for a uid
  // that is not in the group.
  EXPECT_EQ(Role(*gid, owner_), 2);
  EXPECT_EQ(Role(*gid, b), 0);
  EXPECT_TRUE(TableReadable(db::GetGroupMessageTableName(*gid)));
  EXPECT_TRUE(TableReadable(db::GetGroupMessageStatusTableName(*gid)));
  EXPECT_EQ(DataVersion(owner_), vOwner + 1);
  EXPECT_EQ(DataVersion(b), vB + 1);  // once, though listed twice
  EXPECT_EQ(Count("SELECT maxuser FROM vorn_group WHERE gid = ?", {*gid}), 500);
  OperRow created = OperLog(100);
  EXPECT_EQ(created.targetID, *gid);
  // The record counts the list as it was passed plus the owner, 5 + 1 = 6, and not the three rows
  // stored.
  EXPECT_EQ(created.newValue, "团（群主 老板，初始成员 6 人）");

  // An owner of 0 is accepted and nobody from the list is promoted; the record again counts 1 + 1
  // = 2.
  auto noOwner = CreateGroup("无主", 0, {b});
  ASSERT_TRUE(noOwner);
  EXPECT_EQ(Role(*noOwner, b), 0);
  EXPECT_EQ(OperLogs(100, 2).back().newValue, "无主（群主 UID0，初始成员 2 人）");

  // Name and notice.
  ASSERT_FALSE(UpdateGroup(*gid, "新团", "公告", 0));
  EXPECT_EQ(OperLog(102).oldValue, "团");
  EXPECT_EQ(OperLog(103).newValue, "公告");
  EXPECT_EQ(OperLog(103).targetName, "新团");
  // Only a name: the notice is cleared.
  ASSERT_FALSE(UpdateGroup(*gid, "新团", "", 0));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_group WHERE gid = ? AND shows = ''", {*gid}), 1);
  EXPECT_EQ(OperLogs(103, 2).back().oldValue, "公告");
  EXPECT_EQ(OperCountAfterFlush(102), 1);  // the same name is no rename

  // Owner change: roles swapped, everyone's data version raised.
  EXPECT_EQ(UpdateGroup(*gid, "", "", AddUser("outsider")).Text(), "该用户不是群成员");
  int64_t vC = DataVersion(c);
  // Unlike an empty notice, an empty name changes nothing: the dissolve record below still says
  // 新团.
  ASSERT_FALSE(UpdateGroup(*gid, "", "", c));
  EXPECT_EQ(Role(*gid, owner_), 0);
  EXPECT_EQ(Role(*gid, c), 2);
  EXPECT_EQ(DataVersion(c), vC + 1);
  OperRow moved = OperLog(107);
  EXPECT_EQ(moved.oldValue, "老板");
  EXPECT_EQ(moved.newValue, "c");

  // Dissolve: the cached membership goes, rows and tables stay.
  kernel::SetGroupMembersToCache(*gid, {owner_, b, c}, {});
  ASSERT_FALSE(DeleteGroup(*gid));
  EXPECT_FALSE(kernel::GroupList().HasGroup(*gid));
  EXPECT_EQ(Count("SELECT deleted FROM vorn_group WHERE gid = ?", {*gid}), 1);
  EXPECT_EQ(MemberRows(*gid), 3);
  EXPECT_EQ(OperLog(101).oldValue, "新团（成员 3 人）");
  // A dissolved group keeps its row but is reported to an update as if it did not exist.
  EXPECT_EQ(UpdateGroup(*gid, "x", "", 0).Text(), "群组不存在或者已经解散");
  // A gid without a row: logged under its number.
  ASSERT_FALSE(DeleteGroup(99999));
  EXPECT_EQ(OperLogs(101, 2).back().oldValue, "GID99999（成员 0 人）");
}

// Permanent deletion is a second stage: it is refused while the group is live, with the member
// rows untouched, and after DeleteGroup it removes the rows, both message tables and the cache
// entry.
TEST_P(DirectoryOpsTest, PermanentDelete) {
  owner_ = AddUser("owner");
  auto gid = CreateGroup("临时", owner_, {AddUser("m")});
  ASSERT_TRUE(gid);
  EXPECT_EQ(PermanentDeleteGroup(*gid).Text(), "只能永久删除已解散的群组");
  EXPECT_EQ(MemberRows(*gid), 2);
  ASSERT_FALSE(DeleteGroup(*gid));
  // DeleteGroup takes the group out of the cache, so it is put back here; otherwise the HasGroup
  // check below would prove nothing about PermanentDeleteGroup.
  kernel::SetGroupMembersToCache(*gid, {owner_}, {});
  ASSERT_FALSE(PermanentDeleteGroup(*gid));
  EXPECT_EQ(MemberRows(*gid), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_group WHERE gid = ?", {*gid}), 0);
  EXPECT_FALSE(TableReadable(db::GetGroupMessageTableName(*gid)));
  EXPECT_FALSE(TableReadable(db::GetGroupMessageStatusTableName(*gid)));
  EXPECT_FALSE(kernel::GroupList().HasGroup(*gid));
  EXPECT_EQ(OperLog(113).oldValue, "临时");
  EXPECT_EQ(PermanentDeleteGroup(*gid).Text(), "群组不存在或者已经解散");
}

TEST_P(DirectoryOpsTest, MemberLimits) {
  owner_ = AddUser("owner");
  uint32_t gid = AddGroup(owner_, "群");
  // Both ends of the range, 2 and 3500, are accepted and their outer neighbours refused. The
  // second 3500 is there to show that an unchanged limit succeeds without a record.
  struct Case {
    int64_t limit;
    std::string error;
  } cases[] = {{1, "人数上限范围为 2 ~ 3500"}, {3501, "人数上限范围为 2 ~ 3500"}, {2, ""}, {3500, ""}, {3500, ""}};
  for (const auto& c : cases) EXPECT_EQ(UpdateGroupMaxUser(gid, c.limit).Text(), c.error) << c.limit;
  EXPECT_EQ(Count("SELECT maxuser FROM vorn_group WHERE gid = ?", {gid}), 3500);
  EXPECT_EQ(OperLogs(116, 2).size(), 2u);  // an equal limit is not logged
  EXPECT_EQ(OperCountAfterFlush(116), 2);

  // The default of new groups, clamped when read.
  struct Default {
    std::string ini;
    int64_t want;
  } defaults[] = {{"", 500}, {"[group]\ndefault_max_user = 1\n", 2}, {"[group]\ndefault_max_user = 5000\n", 3500}};
  // A missing key gives 500, and values outside the range are pulled to its nearer end: 1 becomes
  // 2 and 5000 becomes 3500.
  for (const auto& d : defaults) {
    LoadConfig(d.ini);
    EXPECT_EQ(GetGroupMaxUserConfig().DefaultMaxUser, d.want) << d.ini;
  }
  uint32_t other = AddGroup(owner_, "另一个"), gone = AddGroup(owner_, "已解散");
  // The dissolved group gets the odd limit 9, so a bulk change that wrongly reached it would show.
  Exec("UPDATE vorn_group SET deleted = 1, maxuser = 9 WHERE gid = ?", {gone});
  // This returns a Result, so false means failure here. A default out of range is refused when
  // saved, although one found in the configuration is clamped.
  EXPECT_FALSE(SaveGroupDefaultMaxUser(3501, true));
  // With false no group is touched, hence 0, but the default is stored: the next record names 300
  // as the old value.
  auto none = SaveGroupDefaultMaxUser(300, false);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  auto all = SaveGroupDefaultMaxUser(400, true);
  ASSERT_TRUE(all) << all.error().Text();
  // The two live groups are changed and the dissolved one is passed over.
  EXPECT_EQ(*all, 2);
  EXPECT_EQ(Count("SELECT maxuser FROM vorn_group WHERE gid = ?", {other}), 400);
  EXPECT_EQ(Count("SELECT maxuser FROM vorn_group WHERE gid = ?", {gone}), 9);
  EXPECT_EQ(GetGroupMaxUserConfig().DefaultMaxUser, 400);
  EXPECT_EQ(OperLogs(116, 4).back().newValue, "400（已应用到 2 个群）");
  EXPECT_EQ(OperLogs(116, 4).back().oldValue, "300");
}

TEST_P(DirectoryOpsTest, AdditionsWithinTheLimit) {
  owner_ = AddUser("owner");
  uint32_t gid = GroupWithMembers(500, 10000, 499);
  ASSERT_EQ(MemberRows(gid), 499);
  // The cases share one group and depend on their order: it starts at 499 of 500, the third case
  // fills the last place, and the two after it meet a full group. In the second case 20001 is
  // counted twice, 499 + 2 = 501, and is refused although it needs just one row.
  struct Case {
    const char* name;
    std::vector<uint32_t> uids;
    bool full;
    int64_t rows;
  } cases[] = {
      {"two new members pass 500", {20001, 20002}, true, 499},
      {"one new uid twice counts twice", {20001, 20001}, true, 499},
      {"members already in do not count", {owner_, 10001, 20001}, false, 500},
      {"exactly at the limit, a member again", {20001}, false, 500},
      {"one over", {20003}, true, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    comm::Error err = AddGroupMembers(gid, c.uids);
    // The flag alone would not tell success from some other error, so the row count is checked
    // with it.
    EXPECT_EQ(err == ErrGroupFull(), c.full) << err.Text();
    EXPECT_EQ(MemberRows(gid), c.rows);
  }
  // No limit.
  Exec("UPDATE vorn_group SET maxuser = 0 WHERE gid = ?", {gid});
  ASSERT_FALSE(AddGroupMembers(gid, {20003, 20004, 20005}));
  EXPECT_EQ(MemberRows(gid), 503);
  EXPECT_EQ(AddGroupMembers(88888, {1}).Text(), "群组不存在或者已经解散");
}

// A new member's firstmid marks where the readable history begins, and the test derives it from
// the last message id and the configured history length.
TEST_P(DirectoryOpsTest, NewMemberHistory) {
  owner_ = AddUser("owner");
  uint32_t gid = AddGroup(owner_, "历史");
  ASSERT_FALSE(db::PrepareGroupDataTable(gid));
  uint64_t last = 0;
  {
    auto tx = h_->Begin();
    ASSERT_TRUE(tx);
    // More messages than the largest history of 1000, so that the cap shows and not the start of
    // the table. One transaction around them spares a commit per message.
    for (int i = 0; i < 1500; ++i) {
      auto mid = db::SaveGroupMessageData(gid, owner_, "m", "", 1'700'000'000, 0, &*tx);
      ASSERT_TRUE(mid);
      last = *mid;
    }
    ASSERT_FALSE(tx->Commit());
  }
  // With last at 1500 the expected values are 1500, 500, 500, 1500 and 1400: 2000 is cut to 1000,
  // a negative length counts as 0, and a missing key means 100.
  struct Case {
    std::string ini;
    uint64_t want;
  } cases[] = {
      {"[group]\nnew_member_history = 0\n", last},
      {"[group]\nnew_member_history = 1000\n", last - 1000},
      {"[group]\nnew_member_history = 2000\n", last - 1000},
      {"[group]\nnew_member_history = -5\n", last},
      {"", last - 100},
  };
  uint32_t uid = 30000;
  for (const auto& c : cases) {
    LoadConfig(c.ini);
    // A uid not used before for each case, since firstmid is checked on the row that the addition
    // creates.
    ++uid;
    ASSERT_FALSE(AddGroupMembers(gid, {uid}));
    EXPECT_EQ(Count("SELECT firstmid FROM vorn_groupuser WHERE gid = ? AND uid = ?", {gid, uid}),
              static_cast<int64_t>(c.want))
        << c.ini;
  }
}

TEST_P(DirectoryOpsTest, AdditionsRemovalsAndTheCache) {
  owner_ = AddUser("owner", "主");
  uint32_t a = AddUser("a", "甲"), b = AddUser("b", "乙"), c = AddUser("c", "丙");
  // Two groups with the same members, of which one is put into the Kernel's cache, show that
  // additions update an existing entry but create none.
  uint32_t cached = AddGroup(owner_, "缓存", {a}), plain = AddGroup(owner_, "未缓存", {a});
  kernel::SetGroupMembersToCache(cached, {owner_, a}, {a});
  int64_t vB = DataVersion(b), vA = DataVersion(a);

  ASSERT_FALSE(AddGroupMembers(cached, {a, b, b, c}));
  ASSERT_FALSE(AddGroupMembers(plain, {b}));
  // One step for each group joined, although b is listed twice in the first call.
  EXPECT_EQ(DataVersion(b), vB + 2);
  EXPECT_EQ(DataVersion(a), vA);  // already a member
  auto info = kernel::GroupList().GetGroupInfo(cached);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->members, (kernel::UIDSet{owner_, a, b, c}));
  EXPECT_FALSE(kernel::GroupList().HasGroup(plain));  // never created by an addition
  // The record names who was added.
  EXPECT_EQ(OperLogs(104, 2).front().newValue, fmt::format("乙({})、丙({})", b, c));
  EXPECT_EQ(OperLogs(104, 2).front().targetName, "缓存");
  ASSERT_FALSE(AddGroupMembers(cached, {a, b}));  // nobody new: nothing logged
  EXPECT_EQ(OperCountAfterFlush(104), 2);

  // Removals: never the owner, a non-member changes and logs nothing.
  ASSERT_FALSE(RemoveGroupMembers(cached, {owner_}));
  ASSERT_FALSE(RemoveGroupMembers(cached, {AddUser("stranger")}));
  EXPECT_EQ(OperCountAfterFlush(105), 0);
  // Of this list a alone is removed, once; the owner is kept and 9999 is no member. The muted
  // entry of a must go too, which is why a was cached as muted.
  ASSERT_FALSE(RemoveGroupMembers(cached, {owner_, a, a, 9999}));
  EXPECT_NE(Role(cached, owner_), -1);  // the owner stays
  EXPECT_EQ(Role(cached, a), -1);
  info = kernel::GroupList().GetGroupInfo(cached);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->members, (kernel::UIDSet{owner_, b, c}));
  EXPECT_TRUE(info->muted.empty());
  EXPECT_EQ(DataVersion(a), vA + 1);
  EXPECT_EQ(OperLog(105).oldValue, fmt::format("甲({})", a));
  // A dissolved group still loses members.
  Exec("UPDATE vorn_group SET deleted = 1 WHERE gid = ?", {plain});
  // Removal works on a dissolved group, while a gid without a row is still an error.
  ASSERT_FALSE(RemoveGroupMembers(plain, {b}));
  EXPECT_EQ(Role(plain, b), -1);
  EXPECT_EQ(RemoveGroupMembers(77777, {b}).Text(), "群组不存在或者已经解散");
}

TEST_P(DirectoryOpsTest, MemberListOwnerAndManagers) {
  uint32_t a = AddUser("a", "甲"), b = AddUser("b", "乙"), c = AddUser("c", "丙");
  owner_ = AddUser("owner", "主");
  uint32_t gid = AddGroup(a, "列表", {b, c, 5555});
  // The group is made with a as owner and rootuid is then changed by SQL, so a keeps type 2 while
  // rootuid names another. This lets the checks below tell which of the two decides ownership.
  Exec("UPDATE vorn_group SET rootuid = ? WHERE gid = ?", {owner_, gid});
  Exec("INSERT INTO vorn_groupuser (gid, uid, type, firstmid, syncmid, nickname, bantalk) VALUES (?, ?, 0, 0, 0, '', 0)",
       {gid, owner_});

  // The owner is refused as a manager even though the stored type of that row is 0.
  EXPECT_EQ(SetGroupManager(gid, owner_, true).Text(), "群主不能设为管理员");
  EXPECT_EQ(SetGroupManager(gid, 4321, true).Text(), "该用户不是群成员");
  ASSERT_FALSE(SetGroupManager(gid, c, true));
  ASSERT_FALSE(SetGroupManager(gid, c, true));  // unchanged: no record
  EXPECT_EQ(OperCountAfterFlush(115), 1);
  EXPECT_EQ(OperLog(115).oldValue, fmt::format("丙({})：普通成员", c));
  EXPECT_EQ(OperLog(115).newValue, fmt::format("丙({})：管理员", c));

  // Owner first (by rootuid, inserted last), then the manager, then the
  // others in stored order; the member without a user row is left out.
  auto members = GetGroupMembers(gid);
  ASSERT_TRUE(members);
  std::vector<uint32_t> order;
  for (const auto& m : *members) order.push_back(m.UID);
  // The uid 5555 has a membership but no user row and is dropped, unlike in GetDeptUsers, which
  // keeps such members.
  EXPECT_EQ(order, (std::vector<uint32_t>{owner_, c, a, b}));
  EXPECT_TRUE((*members)[0].IsOwner);
  EXPECT_FALSE((*members)[0].IsManager);
  EXPECT_TRUE((*members)[1].IsManager);
  EXPECT_FALSE((*members)[2].IsOwner);  // type 2 but not the rootuid

  EXPECT_EQ(SetGroupOwner(gid, 4321).Text(), "该用户不是群成员");
  ASSERT_FALSE(SetGroupOwner(gid, b));
  EXPECT_EQ(Count("SELECT rootuid FROM vorn_group WHERE gid = ?", {gid}), b);
  // The new owner gets both marks, rootuid and role 2, so the two agree again for b.
  EXPECT_EQ(Role(gid, b), 2);
  EXPECT_EQ(OperLog(107).newValue, "乙");
  ASSERT_FALSE(SetGroupOwner(gid, b));  // to the current owner: still done and logged
  EXPECT_EQ(Role(gid, b), 2);
  EXPECT_EQ(OperLogs(107, 2).size(), 2u);
}

TEST_P(DirectoryOpsTest, JoiningSeveralGroups) {
  owner_ = AddUser("owner");
  uint32_t u = AddUser("u"), v = AddUser("v"), w = AddUser("w");
  uint32_t open = AddGroup(owner_, "开放"), member = AddGroup(owner_, "已在", {u});
  uint32_t gone = AddGroup(owner_, "解散"), full = GroupWithMembers(2, 40000, 2);
  Exec("UPDATE vorn_group SET deleted = 1 WHERE gid = ?", {gone});

  // Each gid ends up in one of the four lists: the repeated one is handled once, 0 is skipped, and
  // a dissolved and an unknown group both count as failed.
  JoinGroupsResult r = AddUserToGroups(u, {0, open, open, member, gone, full, 66666});
  EXPECT_EQ(r.added, std::vector<uint32_t>{open});
  EXPECT_EQ(r.already, std::vector<uint32_t>{member});
  EXPECT_EQ(r.full, std::vector<uint32_t>{full});
  EXPECT_EQ(r.failed, (std::vector<uint32_t>{gone, 66666}));
  // Empty lists are written as [] and not left out.
  EXPECT_EQ(*comm::json::Encode(JoinGroupsResultJSON({})), R"({"added":[],"already":[],"full":[],"failed":[]})");

  // With the owner and u inside, a limit of 3 leaves one place. u is already in, so v and w would
  // need two, and the batch for this group is refused as a whole.
  Exec("UPDATE vorn_group SET maxuser = 3 WHERE gid = ?", {member});
  auto items = AddUsersToGroups({u, v, w}, {member, 0, open, member, gone});
  // Five gids give three items, because 0 and the repeated group are skipped; the items keep the
  // order of the first mention.
  ASSERT_EQ(items.size(), 3u);
  // Two to add into one free place: none is added.
  EXPECT_EQ(items[0].Status, "full");
  EXPECT_EQ(items[0].Added, 0);
  EXPECT_EQ(items[0].Already, 1);
  EXPECT_EQ(items[0].Name, "已在");
  EXPECT_EQ(MemberRows(member), 2);
  EXPECT_EQ(items[1].Status, "added");
  EXPECT_EQ(items[1].Added, 2);
  // u joined this group in the first half of the test, so two of the three are new.
  EXPECT_EQ(items[1].Already, 1);
  EXPECT_EQ(items[2].Status, "failed");
  auto again = AddUsersToGroups({u, v}, {open});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Status, "already");
  EXPECT_EQ(again[0].Already, 2);
  EXPECT_EQ(*comm::json::Encode(BatchJoinGroupItemJSON(again[0])),
            fmt::format(R"({{"gid":{},"name":"开放","status":"already","added":0,"already":2}})", open));
}

TEST_P(DirectoryOpsTest, VisibilityRules) {
  uint32_t a = AddUser("a", "甲"), b = AddUser("b"), c = AddUser("c");
  int64_t d1 = AddDept("d1"), d2 = AddDept("d2");

  // The rule text is the mode followed by the list that belongs to it. Mode 1 keeps the visible
  // users, so the 9 in the hidden list is not stored.
  ASSERT_FALSE(UpdateUserVisibility(a, 1, {5, 7}, {9}));
  EXPECT_EQ(UserRule(a), "1,5,7");
  auto info = GetUserVisibilityInfo(a);
  ASSERT_TRUE(info);
  EXPECT_EQ(*comm::json::Encode(VisibilityInfoJSON(*info)),
            fmt::format(R"({{"uid":{},"account":"a","name":"甲","mode":1,"visible_users":[5,7],"hidden_users":[]}})",
                        a));
  // Mode 2 keeps the hidden list, which is empty here, so the visible 5 is dropped and the mode
  // stands alone.
  ASSERT_FALSE(UpdateUserVisibility(b, 2, {5}, {}));
  EXPECT_EQ(UserRule(b), "2");
  ASSERT_FALSE(UpdateUserVisibility(424242, 1, {1}, {}));  // no such user: nothing, no error
  EXPECT_FALSE(GetUserVisibilityInfo(424242));

  // Same mode as a but another list, which the batch cases need to show whose list is reported.
  ASSERT_FALSE(UpdateUserVisibility(c, 1, {8}, {}));
  // A single uid gives that user's own record. Several give uid 0 and empty names: mode 0 with
  // empty lists when their modes differ, otherwise the common mode with the lists of the first, 5
  // and 7 from a and not 8 from c.
  struct Case {
    const char* name;
    std::vector<uint32_t> uids;
    std::string json;  // "" = none
  } cases[] = {
      {"none", {}, ""},
      {"one", {b}, fmt::format(R"({{"uid":{},"account":"b","name":"b","mode":2,"visible_users":[],"hidden_users":[]}})", b)},
      {"modes 1,1,2", {a, c, b}, R"({"uid":0,"account":"","name":"","mode":0,"visible_users":[],"hidden_users":[]})"},
      {"modes 1,1,1", {a, c, a}, R"({"uid":0,"account":"","name":"","mode":1,"visible_users":[5,7],"hidden_users":[]})"},
      {"a missing user reads as mode 0", {a, 424242}, R"({"uid":0,"account":"","name":"","mode":0,"visible_users":[],"hidden_users":[]})"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto got = GetBatchUserVisibility(cs.uids);
    // Two levels are checked: the Result says whether the reading worked, and the optional inside
    // is empty for an empty list of uids.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got ? *comm::json::Encode(VisibilityInfoJSON(**got)) : "", cs.json);
  }
  // Alone, a missing user is an error, whereas among several it reads as mode 0.
  EXPECT_FALSE(GetBatchUserVisibility({424242}));

  // The unknown uid does not fail the batch, and the others are still written.
  ASSERT_FALSE(BatchUpdateUserVisibility({a, b, 424242}, 2, {1}, {3, 4}));
  EXPECT_EQ(UserRule(a), "2,3,4");
  EXPECT_EQ(UserRule(b), "2,3,4");

  ASSERT_FALSE(UpdateDeptVisibility(d1, 2, {1}, {d2, -3}));
  // Department ids are stored as passed and in that order, the negative one included.
  EXPECT_EQ(DeptRule(d1), fmt::format("2,{},-3", d2));
  ASSERT_FALSE(BatchUpdateDeptVisibility({d1, d2}, 1, {d1}, {}));
  auto dept = GetBatchDeptVisibility({d2, d1});
  ASSERT_TRUE(dept && *dept);
  EXPECT_EQ(*comm::json::Encode(DeptVisibilityInfoJSON(**dept)),
            fmt::format(R"({{"did":0,"name":"","mode":1,"visible_depts":[{}],"hidden_depts":[]}})", d1));
  EXPECT_FALSE(GetDeptVisibilityInfo(-1));
}

// TEST_P only defines the tests; they run once for each parameter the suite is instantiated with,
// which here are the database engines.
KV_DIRECTORY_ENGINES(DirectoryOpsTest);

}  // namespace
}  // namespace manager
