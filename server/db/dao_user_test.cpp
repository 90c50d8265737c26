#include "server/db/dao_user.h"

#include <gtest/gtest.h>

#include "platform/sql/sql.h"
#include "server/db/db_init.h"
#include "server/db/db_test_env.h"

namespace db {
namespace {

class UserReadTest : public testenv::FreshDB {
 protected:
  void SetUp() override {
    FreshDB::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CreateSchema();
  }
};

TEST_P(UserReadTest, NameAndFirstDepartment) {
  auto c = DatabaseHandle();
  ASSERT_TRUE(c->Exec("INSERT INTO vorn_user (uid, account, name) VALUES (?, ?, ?)", {1001, "alice", "Alice"}));
  ASSERT_TRUE(c->Exec("INSERT INTO vorn_user (uid, account, name) VALUES (?, ?, ?)", {1002, "bob", "Bob"}));
  ASSERT_TRUE(c->Exec("INSERT INTO vorn_dept (did, pdid, name) VALUES (?, ?, ?)", {7, 0, "研发部"}));
  ASSERT_TRUE(c->Exec("INSERT INTO vorn_deptuser (uid, did) VALUES (?, ?)", {1001, 7}));
  // A membership whose department row is gone.
  ASSERT_TRUE(c->Exec("INSERT INTO vorn_deptuser (uid, did) VALUES (?, ?)", {1002, 9}));

  EXPECT_EQ(GetUserName(1001).value_or("?"), "Alice");
  auto missing = GetUserName(4242);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Kind(), comm::ErrorKind::NotFound);

  struct Case {
    uint32_t uid, did;
    const char* name;
  };
  for (const Case& k : {Case{1001, 7, "研发部"}, Case{1002, 9, ""}, Case{4242, 0, ""}}) {
    UserDeptInfo d = GetUserDeptInfo(k.uid);
    EXPECT_EQ(d.did, k.did) << k.uid;
    EXPECT_EQ(d.name, k.name) << k.uid;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, UserReadTest, ::testing::ValuesIn(platform::sql::testenv::AllEngines()),
                         testenv::EngineCaseName);

}  // namespace
}  // namespace db
