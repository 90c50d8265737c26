/*
 * Exercises group creation, membership, listing, editing and removal through the db functions,
 * then compares their results with the rows and tables behind them. AddGroup supplies groups with
 * member rows already in place, while GroupCreate is called where creation itself is tested, since
 * it writes no member row. Raw SQL sets values such as large versions or orphaned members. Many
 * tests pair a live group with one passed to DeleteGroupSoft, because some queries skip dissolved
 * groups and others still answer for them. Within a test the steps share rows, so their order
 * matters.
 */
#include "server/db/dao_group.h"

#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "server/db/dao_message_group.h"
#include "server/db/db_helper.h"
#include "server/db/db_tables.h"

#include "server/db/directory_test_env.h"

namespace db {
namespace {

class DirectoryGroupTest : public testenv::DirectoryDB {};

// b belongs to both groups, so the single result shows that dissolved ones are left out. The sync
// and first message ids come from b's own member row, the other fields from the group.
TEST_P(DirectoryGroupTest, LoginGroupsAreTheLiveOnesWithTheMembersMarks) {
  uint32_t a = AddUser("a"), b = AddUser("b");
  uint32_t live = AddGroup(a, "live", {b});
  uint32_t gone = AddGroup(a, "gone", {b});
  ASSERT_FALSE(DeleteGroupSoft(gone));
  ASSERT_FALSE(UpdateGroupShow(live, "notice"));
  ASSERT_FALSE(UpdateGroupUserSyncFields(live, b, 77));
  Exec("UPDATE vorn_groupuser SET firstmid = 5 WHERE gid = ? AND uid = ?", {live, b});
  // Versions above 65535 travel as their low 16 bits.
  Exec("UPDATE vorn_group SET aver = 70000 WHERE gid = ?", {live});

  auto groups = GetUserGroupsForLogin(b);
  ASSERT_TRUE(groups) << groups.error().Text();
  ASSERT_EQ(groups->size(), 1u);
  const GroupInfo& g = groups->front();
  EXPECT_EQ(g.GID, live);
  EXPECT_EQ(g.RootUID, a);
  EXPECT_EQ(g.Name, "live");
  EXPECT_EQ(g.Shows, "notice");
  // 70000 - 65536 = 4464 is the value a client receives.
  EXPECT_EQ(g.Aver, 70000 % 65536);
  EXPECT_EQ(g.FirstMID, 5u);
  EXPECT_EQ(g.SyncMID, 77u);
  EXPECT_EQ(GetGroupsCount(b).value_or(-1), 1);

  // Member lists still answer for the dissolved group.
  EXPECT_EQ(GetGroupUsers(gone).value_or(std::vector<uint32_t>{}).size(), 2u);
  // The soft delete only marks the group, so its basic info stays readable too.
  EXPECT_TRUE(GetGroupBasicInfo(gone));
}

// Without a setting the limit is 500. A configured 1 is raised to 2, 5000 is cut to 3500, and 40
// lies within the bounds and is taken as it is.
TEST_P(DirectoryGroupTest, CreationTakesTheConfiguredCapacityWithinBounds) {
  struct Case {
    const char* ini;
    uint64_t maxUser;
  };
  uint32_t a = AddUser("a");
  for (const Case& k : {Case{"", 500}, Case{"[group]\ndefault_max_user = 1\n", 2},
                        Case{"[group]\ndefault_max_user = 5000\n", 3500}, Case{"[group]\ndefault_max_user = 40\n", 40}}) {
    // Loaded anew before each creation, so every group is made under its own case's setting.
    LoadConfig(k.ini);
    auto gid = GroupCreate(a, "g");
    ASSERT_TRUE(gid) << gid.error().Text();
    EXPECT_GE(*gid, 50000u);
    EXPECT_EQ(Count("SELECT maxuser FROM vorn_group WHERE gid = ?", {*gid}), static_cast<int64_t>(k.maxUser)) << k.ini;
  }
  // The other columns take their defaults; no member row is written.
  auto row = h_->QueryRow("SELECT rootuid, deleted, autoavatar, aver, disksize, shows FROM vorn_group ORDER BY gid");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->U32(size_t{0}), a);
  EXPECT_EQ(row->I64(size_t{1}), 0);
  EXPECT_EQ(row->I64(size_t{2}), 1);
  EXPECT_EQ(row->I64(size_t{3}), 1);
  EXPECT_EQ(row->I64(size_t{4}), 8192);
  EXPECT_EQ(row->Text(size_t{5}), "");
  // Even the creator has no row yet, so callers of GroupCreate must add the owner as a member
  // themselves.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_groupuser"), 0);
}

// Adding must be repeatable: members already present keep their nickname and message marks, and
// only new uids get a row.
TEST_P(DirectoryGroupTest, AddingMembersKeepsExistingRows) {
  uint32_t a = AddUser("a"), b = AddUser("b"), c = AddUser("c");
  auto gid = GroupCreate(a, "g");
  ASSERT_TRUE(gid);
  ASSERT_FALSE(AddGroupUserData(*gid, a, 0));
  ASSERT_FALSE(UpdateGroupUserNickname(*gid, a, "boss"));
  ASSERT_FALSE(UpdateGroupUserSyncFields(*gid, a, 40));
  // A connection of its own, passed to the calls under test, so its statement counter can be
  // compared around each of them.
  auto conn = Conn();
  struct Case {
    std::vector<uint32_t> uids;
    uint32_t skip;
    uint64_t firstMID;
    int64_t rows;
    uint64_t statements;  // 0: nothing is sent to the database
  };
  // Rows accumulate from case to case. The last case lists c twice and skips a, so it adds one row
  // in one statement and brings the total to 3.
  const Case cases[] = {
      {{a, b}, 0, 7, 2, 1},  // a is kept as it was, b is new
      {{a, b}, 0, 9, 2, 1},  // the same list again adds nothing
      {{c}, c, 9, 2, 0},     // only the skipped uid: nothing to do
      {{}, 0, 9, 2, 0},
      {{c, a, c}, a, 11, 3, 1},
  };
  for (const auto& k : cases) {
    const uint64_t before = conn.StatementCount();
    // A skip of 0 means nobody is skipped and selects the plain batch call. Any other value goes
    // through the variant that leaves that uid out.
    auto err = k.skip ? AddGroupUserDataEx(*gid, k.uids, k.firstMID, k.skip, &conn)
                      : BatchAddGroupMembers(*gid, k.uids, k.firstMID, &conn);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(conn.StatementCount() - before, k.statements);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_groupuser WHERE gid = ?", {*gid}), k.rows);
  }
  auto mine = h_->QueryRow("SELECT type, firstmid, syncmid, nickname FROM vorn_groupuser WHERE gid = ? AND uid = ?",
                           {*gid, a});
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->I64(size_t{0}), 0);
  // a was in the first list with first message id 7, yet keeps the 0 it was added with.
  EXPECT_EQ(mine->I64(size_t{1}), 0);
  EXPECT_EQ(mine->I64(size_t{2}), 40);
  EXPECT_EQ(mine->Text(size_t{3}), "boss");
  // b keeps the 7 of the first case although the second offered 9. c was skipped in the third, so
  // its first real insert is the last case, with 11.
  EXPECT_EQ(Count("SELECT firstmid FROM vorn_groupuser WHERE gid = ? AND uid = ?", {*gid, b}), 7);
  EXPECT_EQ(Count("SELECT firstmid FROM vorn_groupuser WHERE gid = ? AND uid = ?", {*gid, c}), 11);

  const uint64_t before = conn.StatementCount();
  // An empty list returns without sending anything to the database.
  ASSERT_FALSE(BatchDeleteGroupMembers(*gid, {}, &conn));
  EXPECT_EQ(conn.StatementCount(), before);
  // 424242 was never a member. Unknown uids are passed over and the others are still removed.
  ASSERT_FALSE(BatchDeleteGroupMembers(*gid, {b, c, 424242}, &conn));
  EXPECT_EQ(GetGroupUsers(*gid).value_or(std::vector<uint32_t>{}), std::vector<uint32_t>{a});
}

TEST_P(DirectoryGroupTest, MemberListsAndFilters) {
  uint32_t owner = AddUser("owner");
  std::vector<uint32_t> members;
  for (int i = 0; i < 20; ++i) members.push_back(AddUser(fmt::format("m{}", i)));
  uint32_t g = AddGroup(owner, "big", members);
  // A member whose user row is gone drops out of the joined lists only.
  ASSERT_FALSE(BatchAddGroupMembers(g, {999999}, 0));
  ASSERT_FALSE(UpdateGroupUserNickname(g, members[0], "zero"));
  // 65539 keeps only its low 16 bits in the member list, which leaves 3.
  Exec("UPDATE vorn_user SET aver = 65536 + 3 WHERE uid = ?", {members[0]});

  EXPECT_EQ(GetGroupMemberCount(g).value_or(-1), 22);
  auto list = GetGroupMemberList(g);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 21u);
  for (const auto& m : *list) {
    if (m.UID != members[0]) continue;
    EXPECT_EQ(m.Nickname, "zero");
    EXPECT_EQ(m.Name, "m0");
    EXPECT_EQ(m.Aver, 3);
    EXPECT_EQ(comm::json::Encode(GroupMemberInfoJSON(m)).value_or(""),
              fmt::format(R"({{"uid":{},"nickname":"zero","name":"m0","aver":3}})", m.UID));
  }
  // At most 13 members come back, though 21 could be joined here. Entries start with the aver key,
  // whereas GroupMemberInfoJSON starts with uid.
  auto thirteen = Get13GroupUserInfo(g);
  ASSERT_TRUE(thirteen) << thirteen.error().Text();
  ASSERT_EQ(thirteen->size(), 13u);
  EXPECT_TRUE(comm::json::Encode(thirteen->front()).value_or("").starts_with(R"({"aver":)"));

  EXPECT_EQ(GetGroupMyNickname(g, members[0]).value_or("?"), "zero");
  // Someone outside the group gets a NotFound error, which keeps them distinct from a member with
  // an empty nickname.
  auto none = GetGroupMyNickname(g, 31337);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(comm::ErrorKind::NotFound));

  // Input order and repeats are kept.
  const uint32_t m1 = members[1];
  // With false the result holds the uids that are not members, with true those that are.
  EXPECT_EQ(FilterGroupMembership(g, {5, m1, 5}, false), (std::vector<uint32_t>{5, 5}));
  EXPECT_EQ(FilterGroupMembership(g, {5, m1, 5, m1}, true), (std::vector<uint32_t>{m1, m1}));
  EXPECT_TRUE(FilterGroupMembership(g, {}, false).empty());
  // Works the other way round: one user against many gids, returning the subset the user belongs
  // to.
  EXPECT_EQ(GetUserGroupSet(m1, {g, g + 1, 77}), (std::unordered_set<uint32_t>{g}));
  EXPECT_TRUE(GetUserGroupSet(m1, {}).empty());

  // Members who muted the group (rule 2) are listed apart.
  ASSERT_FALSE(UpdateMuteRule(members[2], 1, g, 2));
  ASSERT_FALSE(UpdateMuteRule(members[3], 1, g, 1));
  ASSERT_FALSE(UpdateMuteRule(members[4], 0, g, 2));
  auto loaded = LoadGroupMembers(g);
  ASSERT_TRUE(loaded);
  // Includes 999999, so loading does not depend on the user row.
  EXPECT_EQ(loaded->members.size(), 22u);
  EXPECT_EQ(loaded->muted, std::vector<uint32_t>{members[2]});
}

// a owns one live group, manages a second, is a plain member of a third and owns a dissolved
// fourth. Only the first two may ever be listed as manageable.
TEST_P(DirectoryGroupTest, ManageableGroupsAndPeers) {
  uint32_t a = AddUser("a"), b = AddUser("b"), c = AddUser("c");
  uint32_t owned = AddGroup(a, "owned", {b});
  uint32_t managed = AddGroup(b, "managed", {a, c});
  uint32_t plain = AddGroup(c, "plain", {a});
  uint32_t gone = AddGroup(a, "gone", {c});
  ASSERT_FALSE(SetGroupMemberManager(managed, a, true).err);
  ASSERT_FALSE(DeleteGroupSoft(gone));

  auto names = [](const std::vector<ManageableGroup>& gs) {
    std::set<std::string> out;
    for (const auto& g : gs) out.insert(g.Name);
    return out;
  };
  EXPECT_EQ(names(GetManageableGroups(a, false)), (std::set<std::string>{"owned"}));
  auto withManaged = GetManageableGroups(a, true);
  EXPECT_EQ(names(withManaged), (std::set<std::string>{"owned", "managed"}));
  for (const auto& g : withManaged) {
    // The owner counts as a member: a and b make 2, while b, a and c make 3.
    EXPECT_EQ(g.MemberCount, g.GID == owned ? 2 : 3);
    EXPECT_EQ(g.MaxUser, 500u);
  }
  (void)plain;
  auto peers = GetGroupPeerUIDs(a);
  std::sort(peers.begin(), peers.end());
  // b shares two groups with a, and c shares two live ones, yet each appears once and a is not its
  // own peer. Sorting first keeps the check independent of query order.
  EXPECT_EQ(peers, (std::vector<uint32_t>{b, c}));
  // Office mode: no friends, only the live groups' peers.
  auto targets = GetProfileSyncTargets(c);
  std::sort(targets.begin(), targets.end());
  // c reaches a and b through managed and plain. The dissolved group contributes nothing.
  EXPECT_EQ(targets, (std::vector<uint32_t>{a, b}));
}

TEST_P(DirectoryGroupTest, EditableFieldsAndRefusedIdentifiers) {
  uint32_t a = AddUser("a");
  uint32_t g = AddGroup(a, "g");
  ASSERT_FALSE(UpdateGroupNameAndShow(g, "n", "s"));
  ASSERT_FALSE(UpdateGroupBanSpeak(g, true));
  ASSERT_FALSE(UpdateGroupBoolField(g, "hide_member", true));
  ASSERT_FALSE(UpdateGroupBanFriend(g, false));
  // Column names cannot be bound as parameters, so the field must match a permitted name exactly.
  // Refused here are real columns outside that set, a permitted name in other case, and one with
  // extra SQL behind it.
  for (const char* bad : {"deleted", "ban_speak = 0, deleted", "BAN_SPEAK", "rootuid"}) {
    auto err = UpdateGroupBoolField(g, bad, false);
    EXPECT_EQ(err.Text(), fmt::format("非法的标识符: {}", bad));
    EXPECT_TRUE(err.Is(comm::ErrorKind::Invalid));
  }
  auto info = GetGroupBasicInfo(g);
  ASSERT_TRUE(info);
  // Flags come back as 0 or 1 and not as booleans, with the keys in alphabetical order.
  EXPECT_EQ(comm::json::Encode(*info).value_or(""),
            R"({"ban_friend":0,"ban_speak":1,"hide_member":1,"name":"n","shows":"s"})");
  // The refused calls must not have touched the columns they named.
  EXPECT_EQ(Count("SELECT rootuid FROM vorn_group WHERE gid = ?", {g}), a);
  EXPECT_EQ(Count("SELECT deleted FROM vorn_group WHERE gid = ?", {g}), 0);
  auto missing = GetGroupBasicInfo(g + 1000);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(comm::ErrorKind::NotFound));

  // Disk use in whole MiB: 3 MiB less one byte is 2.
  Exec("INSERT INTO vorn_cloud_group_file (pid, hash, name, cuser, size, date, gid) VALUES (0, 'h', 'f', 1, ?, ?, ?)",
       {(3 << 20) - 1, platform::sql::DateTime::Now(), g});
  // 3145727 bytes divided by 1048576 is just under 3 and is rounded down.
  EXPECT_EQ(GetGroupDiskUsed(g).value_or(-1), 2);
  // A gid without files gives 0 and not an error.
  EXPECT_EQ(GetGroupDiskUsed(g + 1).value_or(-1), 0);
  ASSERT_FALSE(UpdateGroupDiskSize(g, 1024));
  EXPECT_EQ(Count("SELECT disksize FROM vorn_group WHERE gid = ?", {g}), 1024);
}

// Removing g must clear its rows and message tables while everything belonging to keep survives.
TEST_P(DirectoryGroupTest, PermanentRemoval) {
  uint32_t a = AddUser("a"), b = AddUser("b");
  uint32_t g = AddGroup(a, "g", {b});
  uint32_t keep = AddGroup(a, "keep", {b});
  ASSERT_FALSE(PrepareGroupDataTable(g));
  ASSERT_FALSE(PrepareGroupDataTable(keep));
  ASSERT_FALSE(UpdateGroupRemark(b, g, "old friends"));
  // Remarks for users and groups share a table and differ by flag type, so the id alone does not
  // identify a group's remark. This row must outlive the group.
  ASSERT_FALSE(UpdateRemark(b, 0, g, "a user whose uid equals the gid"));
  ASSERT_FALSE(UpdateMuteRule(b, 1, g, 2));
  ASSERT_FALSE(UpdateGroupRemark(b, keep, "kept"));
  ASSERT_FALSE(DeleteGroupSoft(g));

  ASSERT_FALSE(PermanentDeleteGroup(g));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_group WHERE gid = ?", {g}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_groupuser WHERE gid = ?", {g}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_mute"), 0);
  // The two left are the user remark with the same id and the remark on keep.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_remark"), 2);
  EXPECT_FALSE(TableExists(GroupMsgTableName(g)));
  EXPECT_FALSE(TableExists(GroupStatusTableName(g)));
  EXPECT_TRUE(TableExists(GroupMsgTableName(keep)));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_groupuser WHERE gid = ?", {keep}), 2);
  // A later save into that gid is refused and brings no table back.
  auto saved = SaveGroupMessageData(g, b, "late", "", 0, 0);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text(), "群组不存在或者已经解散");
  EXPECT_FALSE(TableExists(GroupMsgTableName(g)));
  // Again, and for a group that never had message tables: nothing left to fail on.
  ASSERT_FALSE(PermanentDeleteGroup(g));
  ASSERT_FALSE(PermanentDeleteGroup(AddGroup(a, "no tables")));
}

KV_DIRECTORY_ENGINES(DirectoryGroupTest);

}  // namespace
}  // namespace db
