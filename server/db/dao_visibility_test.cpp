/*
 * Checks the permission text from both ends: what the parsers and builders make of a string, and
 * what the save and read calls leave in vorn_user and vorn_dept. The text cases need no database;
 * the fixture tests add rows, save rules through the DAO, then compare the stored column by SQL
 * and the decoded rule by reading it back. Later steps build on rows saved earlier in the same
 * test, so their order matters.
 */
#include "server/db/dao_visibility.h"

#include <gtest/gtest.h>

#include "server/db/directory_test_env.h"

namespace db {
namespace {

TEST(DirectoryVisibilityTextTest, ParseAndBuild) {
  struct Case {
    const char* text;
    bool ok;
    int64_t mode;
    std::vector<uint32_t> users;
    std::vector<int64_t> depts;
  };
  // Each text goes through both parsers, and the two lists differ where the id types do:
  // 4294967296 is one past the unsigned 32-bit maximum, so it is skipped as a user id but kept as
  // a department id.
  const Case cases[] = {
      {"", true, 0, {}, {}},
      {"0", true, 0, {}, {}},
      {"0,5,6", true, 0, {}, {}},  // mode 0 has no list
      {"1", true, 1, {}, {}},
      {"1,1001,1002", true, 1, {1001, 1002}, {1001, 1002}},
      {"2,7,,7,", true, 2, {7, 7}, {7, 7}},  // empty parts skipped, repeats kept
      {"1, 5", true, 1, {}, {}},             // nothing is trimmed
      {"1,x,9", true, 1, {9}, {9}},
      {"1,4294967295,4294967296", true, 1, {4294967295u}, {4294967295, 4294967296}},
      {"1,+5,-6", true, 1, {}, {5, -6}},  // signs only in department ids
      {"-1,3", true, -1, {3}, {3}},
      {"+3,8", true, 3, {8}, {8}},
      {"a,1", false, 0, {}, {}},
      {" 1,2", false, 0, {}, {}},
      {",1", false, 0, {}, {}},
      {"+-1", false, 0, {}, {}},
      {"99999999999999999999,1", false, 0, {}, {}},
  };
  for (const auto& k : cases) {
    auto u = parsePermission(k.text);
    auto d = parsePermissionInt(k.text);
    ASSERT_EQ(u.has_value(), k.ok) << k.text;
    ASSERT_EQ(d.has_value(), k.ok) << k.text;
    // A failed result holds no value, so the mode and lists below may only be read when parsing
    // succeeded.
    if (!k.ok) continue;
    EXPECT_EQ(u->mode, k.mode) << k.text;
    EXPECT_EQ(u->ids, k.users) << k.text;
    EXPECT_EQ(d->ids, k.mode == 0 ? std::vector<int64_t>{} : k.depts) << k.text;
  }
  EXPECT_EQ(buildPermission(1, {1001, 1002}), "1,1001,1002");
  EXPECT_EQ(buildPermission(0, {1001}), "0");
  EXPECT_EQ(buildPermission(2, {}), "2");
  EXPECT_EQ(buildPermissionInt(2, {-4, 5}), "2,-4,5");
  EXPECT_EQ(buildPermissionInt(-1, {}), "-1");
}

class DirectoryVisibilityTest : public testenv::DirectoryDB {};

TEST_P(DirectoryVisibilityTest, UserRules) {
  uint32_t a = AddUser("a"), b = AddUser("b"), c = AddUser("c");
  auto fresh = GetUserVisibility(a);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(comm::json::Encode(UserVisibilityJSON(*fresh)).value_or(""),
            fmt::format(R"({{"uid":{},"mode":0,"visible_users":[],"hidden_users":[]}})", a));
  EXPECT_TRUE(GetUserVisibility(4242).error().Is(comm::ErrorKind::NotFound));

  // Only the list that belongs to the mode is written and read.
  ASSERT_FALSE(SaveUserVisibility({a, 1, {7, 8, 9}, {5}}));
  // The count compares the whole stored text, so it also proves that the hidden id 5, which mode 1
  // does not use, was dropped.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_user WHERE permission = '1,7,8,9'"), 1);
  auto got = GetUserVisibility(a);
  EXPECT_EQ(got->VisibleUsers, (std::vector<uint32_t>{7, 8, 9}));
  EXPECT_TRUE(got->HiddenUsers.empty());
  ASSERT_FALSE(SaveUserVisibility({b, 2, {7}, {5, 6}}));
  EXPECT_EQ(GetUserVisibility(b)->HiddenUsers, (std::vector<uint32_t>{5, 6}));
  // Mode 3 has no list of its own: both ids passed here are left out and the bare mode is stored.
  ASSERT_FALSE(SaveUserVisibility({c, 3, {1}, {2}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_user WHERE permission = '3'"), 1);
  ASSERT_FALSE(SaveUserVisibility({4242, 1, {1}, {}}));  // no row: nothing, no error

  // A stored text that does not parse reads as mode 0.
  Exec("UPDATE vorn_user SET permission = 'x,1' WHERE uid = ?", {c});
  EXPECT_EQ(GetUserVisibility(c)->Mode, 0);

  // Four requested uids give three entries: the repeated a collapses into one, and 4242, which has
  // no row, still gets an entry.
  auto batch = BatchGetUserVisibility({a, 4242, a, b});
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 3u);
  EXPECT_EQ(batch->at(a).Mode, 1);
  EXPECT_EQ(batch->at(4242).Mode, 0);
  EXPECT_EQ(batch->at(4242).UID, 4242u);
  EXPECT_EQ(batch->at(b).HiddenUsers, (std::vector<uint32_t>{5, 6}));

  ASSERT_FALSE(BatchSaveUserVisibility({a, b, c}, 0, {1}, {2}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_user WHERE permission = '0'"), 3);
}

TEST_P(DirectoryVisibilityTest, DepartmentRulesAndLongLists) {
  int64_t d1 = AddDept("d1"), d2 = AddDept("d2");
  ASSERT_FALSE(SaveDeptVisibility({d1, 2, {}, {-3, d2}}));
  auto got = GetDeptVisibility(d1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->HiddenDepts, (std::vector<int64_t>{-3, d2}));
  EXPECT_EQ(comm::json::Encode(DeptVisibilityJSON(*got)).value_or(""),
            fmt::format(R"({{"did":{},"mode":2,"visible_depts":[],"hidden_depts":[-3,{}]}})", d1, d2));
  auto batch = BatchGetDeptVisibility({d1, d2, 999});
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->size(), 3u);
  // d2 was only listed in d1's rule; its own was never saved, so it reads as mode 0.
  EXPECT_EQ(batch->at(d2).Mode, 0);

  // 1,201 users in one write (runs of 500 inside one transaction).
  std::vector<platform::sql::Args> rows;
  std::vector<uint32_t> uids;
  // The range holds 11201 - 10000 = 1201 users, so runs of 500 split as 500, 500 and 201, covering
  // a short last run.
  for (uint32_t u = 10000; u < 11201; ++u) {
    rows.push_back({u, fmt::format("u{}", u)});
    uids.push_back(u);
  }
  auto c = Conn();
  ASSERT_TRUE(c.InsertRows("vorn_user", {"uid", "account"}, rows, 500));
  ASSERT_FALSE(BatchSaveUserVisibility(uids, 1, {1}, {}, &c));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_user WHERE permission = '1,1'"), 1201);
  auto all = BatchGetUserVisibility(uids, &c);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1201u);
  // Both rows get the same text, d1's included, though it then lists itself.
  ASSERT_FALSE(BatchSaveDeptVisibility({d1, d2}, 1, {d1}, {}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_dept WHERE permission = ?", {fmt::format("1,{}", d1)}), 2);
}

KV_DIRECTORY_ENGINES(DirectoryVisibilityTest);

}  // namespace
}  // namespace db
