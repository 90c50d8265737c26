#include "server/db/dao_group.h"

#include <gtest/gtest.h>

#include "server/db/directory_test_env.h"

namespace db {
namespace {

class DirectoryGroupTest : public testenv::DirectoryDB {};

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
  EXPECT_EQ(g.Aver, 70000 % 65536);
  EXPECT_EQ(g.FirstMID, 5u);
  EXPECT_EQ(g.SyncMID, 77u);
  EXPECT_EQ(GetGroupsCount(b).value_or(-1), 1);

  // Member lists still answer for the dissolved group.
  EXPECT_EQ(GetGroupUsers(gone).value_or(std::vector<uint32_t>{}).size(), 2u);
  EXPECT_TRUE(GetGroupBasicInfo(gone));
}

KV_DIRECTORY_ENGINES(DirectoryGroupTest);

}  // namespace
}  // namespace db
