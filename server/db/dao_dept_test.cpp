/*
 * Checks the department and channel operations through parameterized tests on the DirectoryDB
 * fixture, with helpers such as AddDept, Exec and Count. Each test is one sequence in which later
 * checks depend on the rows written earlier. Functions returning comm::Error are checked with
 * ASSERT_FALSE, since an error converts to true.
 */
#include "server/db/dao_dept.h"

#include <gtest/gtest.h>

#include "server/db/dao_channel.h"
#include "server/db/directory_test_env.h"

namespace db {
namespace {

class DirectoryDeptTest : public testenv::DirectoryDB {};

TEST_P(DirectoryDeptTest, DepartmentsCountsAndSwitches) {
  int64_t b = AddDept("b", 0, 5);
  int64_t a = AddDept("a", 0, 5);
  int64_t first = AddDept("first", a, -2, "2,9");
  auto all = GetAllDepartments();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].DID, first);  // lower rorder first, whatever its did
  EXPECT_EQ((*all)[1].DID, b);      // equal rorder: ascending did
  EXPECT_EQ((*all)[2].DID, a);
  EXPECT_EQ((*all)[0].Permission, "");  // not read for the list

  auto one = GetDeptByID(first);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->PDID, a);
  EXPECT_EQ(one->DiskSize, 8192u);
  EXPECT_EQ(comm::json::Encode(DeptJSON(*one)).value_or(""),
            fmt::format(R"({{"DID":{},"PDID":{},"Name":"first","ROrder":-2,"RegSwitch":0,"DiskSize":8192,)"
                        R"("Permission":"2,9"}})",
                        first, a));
  EXPECT_TRUE(GetDeptByID(9999).error().Is(comm::ErrorKind::NotFound));

  ASSERT_FALSE(UpdateDeptRegSwitch(a, 1));
  ASSERT_FALSE(UpdateDeptDiskSize(a, 100));
  // No department 9999 exists: an update that matches no row still counts as success.
  ASSERT_FALSE(UpdateDeptRegSwitch(9999, 1));
  EXPECT_EQ(GetDeptByID(a)->RegSwitch, 1);
  EXPECT_EQ(GetDeptByID(a)->DiskSize, 100u);

  ASSERT_FALSE(AddUserToDept(1001, a, 7));
  ASSERT_FALSE(AddUserToDept(1002, a, -1));
  EXPECT_EQ(GetDeptCount().value_or(-1), 3);
  EXPECT_EQ(GetDeptUserCount().value_or(-1), 2);
  EXPECT_EQ(GetDeptMemberCount(a).value_or(-1), 2);
  // A negative order comes back as -1, so the column keeps the sign.
  EXPECT_EQ(Count("SELECT rorder FROM vorn_deptuser WHERE uid = 1002"), -1);
  // Each fallback is the opposite of the expected answer, so a failed read can't pass as a correct
  // one.
  EXPECT_EQ(HasChildDepts(a).value_or(false), true);
  EXPECT_EQ(HasChildDepts(first).value_or(true), false);
  EXPECT_EQ(HasDeptUsers(a).value_or(false), true);
  // Moves both memberships from a to b, leaving a with no users.
  Exec("UPDATE vorn_deptuser SET did = ? WHERE did = ?", {b, a});
  EXPECT_EQ(HasDeptUsers(a).value_or(true), false);

  // The size is 1048577 bytes, one more than a MiB, so the expected 1 shows that the remainder is
  // dropped.
  Exec("INSERT INTO vorn_cloud_dept_file (pid, hash, name, cuser, size, date, did) VALUES (0, 'h', 'f', 1, ?, ?, ?)",
       {(1 << 20) + 1, platform::sql::DateTime::Now(), a});
  EXPECT_EQ(GetDeptDiskUsed(a).value_or(-1), 1);
  EXPECT_EQ(GetDeptDiskUsed(b).value_or(-1), 0);
}

class DirectoryChannelTest : public testenv::DirectoryDB {};

TEST_P(DirectoryChannelTest, OrderedListAndFullSaves) {
  EXPECT_EQ(GetMaxChannelOrder().value_or(-1), 0);
  Channel x;
  x.RName = "x";
  x.RUrl = "http://x";
  x.ROrder = 3;
  ASSERT_FALSE(CreateChannel(x));
  EXPECT_GT(x.RID, 0);
  Channel y = x;
  // CreateChannel has filled in x's RID, which the copy carries; it goes back to 0 so that y is
  // inserted with an id of its own.
  y.RID = 0;
  y.RName = "y";
  y.RPswd = 1;
  ASSERT_FALSE(CreateChannel(y));
  Channel z = x;
  z.RID = 0;
  z.RName = "z";
  z.ROrder = 1;
  ASSERT_FALSE(CreateChannel(z));

  auto list = GetChannelList();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].RName, "z");
  EXPECT_EQ((*list)[1].RName, "x");  // equal order: ascending rid
  EXPECT_EQ((*list)[2].RName, "y");
  EXPECT_EQ((*list)[2].RPswd, 1);
  EXPECT_EQ(GetMaxChannelOrder().value_or(-1), 3);

  y.RUrl = "http://y";
  y.ROrder = 9;
  ASSERT_FALSE(UpdateChannel(y));
  EXPECT_EQ(GetChannelByID(y.RID)->RUrl, "http://y");
  ASSERT_FALSE(DeleteChannel(y.RID));
  EXPECT_TRUE(GetChannelByID(y.RID).error().Is(comm::ErrorKind::NotFound));
  // Deleting the row a second time is no error either.
  ASSERT_FALSE(DeleteChannel(y.RID));
}

KV_DIRECTORY_ENGINES(DirectoryDeptTest);
KV_DIRECTORY_ENGINES(DirectoryChannelTest);

}  // namespace
}  // namespace db
