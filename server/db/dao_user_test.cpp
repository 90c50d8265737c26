/*
 * Exercises the user operations against real databases, with each suite run once per engine. The
 * first fixture creates the schema and its test inserts rows by hand; the others build on
 * DirectoryDB and its helpers for adding users, groups and memberships. The avatar suite also
 * starts the log writer and polls the table for the records it stores. A comm::Error is true on
 * failure, so ASSERT_FALSE around a write means that it succeeded, whereas a Result is true on
 * success.
 */
#include "server/db/dao_user.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/sql/sql.h"
#include "server/comm/safego.h"
#include "server/db/dao_operlog.h"
#include "server/db/db_init.h"
#include "server/db/db_test_env.h"
#include "server/db/directory_test_env.h"

namespace db {
namespace {

using namespace std::chrono_literals;
using platform::sql::Engine;

// Starts from a fresh database with just the schema, so the test controls every user and
// department row.
class UserReadTest : public testenv::FreshDB {
 protected:
  void SetUp() override {
    FreshDB::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it has to be checked
    // here before the schema is created on a database that may not be there.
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
  // The three outcomes in turn: a membership with its department, a membership that keeps did 9
  // but has no name, and a user without any membership.
  for (const Case& k : {Case{1001, 7, "研发部"}, Case{1002, 9, ""}, Case{4242, 0, ""}}) {
    UserDeptInfo d = GetUserDeptInfo(k.uid);
    EXPECT_EQ(d.did, k.did) << k.uid;
    EXPECT_EQ(d.name, k.name) << k.uid;
  }
}

// Creates one instance of each test per engine and names it through EngineCaseName.
INSTANTIATE_TEST_SUITE_P(Engines, UserReadTest, ::testing::ValuesIn(platform::sql::testenv::AllEngines()),
                         testenv::EngineCaseName);

// Adds nothing to DirectoryDB; the separate type gives these tests a suite name of their own.
class DirectoryUserTest : public testenv::DirectoryDB {};

// Follows one account from creation through a refused duplicate, lookup and password change to the
// filtering of ids.
TEST_P(DirectoryUserTest, NewUsersAndAccounts) {
  auto uid = CreateUser("alice", "Alice", "0123456789abcdef0123456789abcdef", "s4lt01", "hello");
  ASSERT_TRUE(uid) << uid.error().Text();
  EXPECT_GE(*uid, 1000u);
  // Reads columns that CreateUser was not given, apart from aver, to show that the table defaults
  // apply, such as 8192 for disksize.
  auto row = h_->QueryRow("SELECT aver, attrver, disksize, permission, sex, namecolor, lastonline FROM vorn_user "
                          "WHERE uid = ?",
                          {*uid});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->I64(size_t{0}), 1);
  EXPECT_EQ(row->I64(size_t{1}), 1);
  EXPECT_EQ(row->I64(size_t{2}), 8192);
  EXPECT_EQ(row->Text(size_t{3}), "");
  // One sum covers sex, namecolor and lastonline, all expected to be 0.
  EXPECT_EQ(row->I64(size_t{4}) + row->I64(size_t{5}) + row->I64(size_t{6}), 0);

  // Only the account repeats; the other arguments differ, so the refusal comes from the key on the
  // account.
  auto dup = CreateUser("alice", "Other", "", "", "");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(comm::ErrorKind::Duplicate));
  EXPECT_EQ(UserAccountExists("alice"), *uid);
  EXPECT_EQ(UserAccountExists("nobody"), 0u);
  // Accounts compare under the column's collation: MariaDB's ignores case.
  EXPECT_EQ(UserAccountExists("ALICE"), engine() == Engine::MySQL ? *uid : 0u);

  auto pw = GetUserPassword(*uid);
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->password, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(pw->salt, "s4lt01");
  ASSERT_FALSE(UpdateUserPassword(*uid, "d", "s"));
  EXPECT_EQ(GetUserPassword(*uid)->salt, "s");
  EXPECT_TRUE(GetUserPassword(4242).error().Is(comm::ErrorKind::NotFound));

  // The input holds two unknown ids and one known id twice; the known id must come back once.
  EXPECT_EQ(ExistingUserIDs({4242, *uid, 7, *uid}).value_or(std::vector<uint32_t>{}), std::vector<uint32_t>{*uid});
  // The fallback is deliberately not empty, so a failed call cannot pass as an empty result. Other
  // value_or fallbacks here, such as 9 and "?", work the same way.
  EXPECT_TRUE(ExistingUserIDs({}).value_or(std::vector<uint32_t>{1}).empty());
}

TEST_P(DirectoryUserTest, ProfileColoursVersionsAndDiskUse) {
  uint32_t a = AddUser("a"), b = AddUser("b"), c = AddUser("c");
  // A sex of -1 checks that the sign survives storage and encoding.
  ASSERT_FALSE(UpdateUserBasicInfo(a, "Ann", -1, "dev", "1990-01-01", "123", "88", "north", "a@x", "w", "sig"));
  auto full = GetUserFullData(a);
  ASSERT_TRUE(full);
  // The keys are encoded in alphabetical order rather than in the order of the SELECT, so the
  // whole text can be compared.
  EXPECT_EQ(comm::json::Encode(*full).value_or(""),
            R"({"account":"a","area":"north","birth":"1990-01-01","email":"a@x","extnum":"88","job":"dev",)"
            R"("mobile":"123","name":"Ann","sex":-1,"shows":"sig","webs":"w"})");
  EXPECT_TRUE(GetUserFullData(4242).error().Is(comm::ErrorKind::NotFound));
  ASSERT_FALSE(UserUpdateName(b, "Bee"));
  ASSERT_FALSE(UserUpdateShow(b, "buzz"));
  EXPECT_EQ(GetUserName(b).value_or(""), "Bee");

  // Colour 0 and negative colours are left out.
  Exec("UPDATE vorn_user SET namecolor = 3 WHERE uid = ?", {a});
  Exec("UPDATE vorn_user SET namecolor = -2 WHERE uid = ?", {b});
  auto colours = GetUserNameColors();
  ASSERT_EQ(colours.size(), 1u);
  EXPECT_EQ(colours[0].uid, a);
  EXPECT_EQ(colours[0].color, 3u);

  EXPECT_EQ(GetUserAver(c).value_or(0), 1u);
  EXPECT_EQ(GetUserAver(4242).value_or(9), 0u);

  // Inserts one cloud file row; only the owner and the size matter to the totals below.
  auto addFile = [&](uint32_t uid, uint64_t size) {
    Exec("INSERT INTO vorn_cloud_user_file (pid, hash, name, cuser, size, date, uid, ftype) "
         "VALUES (0, 'h', 'f', 0, ?, ?, ?, 0)",
         {size, platform::sql::DateTime::Now(), uid});
  };
  // 1048575 bytes are one short of a MiB and count as 0. The two files of b make 1048000 + 576 =
  // 1048576, exactly 1 MiB, which shows that sizes are added before rounding down.
  addFile(a, 1048575);
  addFile(b, 1048000);
  addFile(b, 576);
  EXPECT_EQ(GetUserDiskUsed(a).value_or(-1), 0);
  EXPECT_EQ(GetUserDiskUsed(b).value_or(-1), 1);
  EXPECT_EQ(GetUserDiskUsed(c).value_or(-1), 0);

  // No membership exists yet, so this covers the empty table.
  EXPECT_EQ(GetMaxUserOrder(), 0);
  // The higher order is inserted first, so an answer taken from the latest row would be 7 and
  // fail.
  AddDeptUser(a, 1, 41);
  AddDeptUser(b, 2, 7);
  EXPECT_EQ(GetMaxUserOrder(), 41);
}

// Checks that writing a remark again changes the existing one, and that user and group remarks
// with equal ids stay apart.
TEST_P(DirectoryUserTest, RemarksAreOnePerTarget) {
  uint32_t a = AddUser("a"), b = AddUser("b");
  EXPECT_EQ(GetRemark(a, 0, b).value_or("?"), "");
  ASSERT_FALSE(UpdateRemark(a, 0, b, "first"));
  // The table holds a single row at this point, so the query needs no WHERE. The key is kept to
  // see later whether the row was replaced.
  const int64_t rid = Count("SELECT rid FROM vorn_remark");
  ASSERT_FALSE(UpdateRemark(a, 0, b, "second"));
  ASSERT_FALSE(UpdateGroupRemark(a, b, "a group with the same id"));
  EXPECT_EQ(GetRemark(a, 0, b).value_or("?"), "second");
  EXPECT_EQ(GetRemark(a, 1, b).value_or("?"), "a group with the same id");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_remark"), 2);
  // SQLite replaces the row as a whole (a new key); the others update it in place.
  const int64_t ridAfter = Count("SELECT rid FROM vorn_remark WHERE flag_type = 0");
  if (engine() == Engine::SQLite) {
    EXPECT_GT(ridAfter, rid);
  } else {
    EXPECT_EQ(ridAfter, rid);
  }
  // Empty text is stored as a remark and does not remove the row; only DeleteRemark does that.
  ASSERT_FALSE(UpdateRemark(a, 0, b, ""));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_remark WHERE remark = ''"), 1);
  ASSERT_FALSE(DeleteRemark(a, 0, b));
  EXPECT_EQ(GetRemark(a, 0, b).value_or("?"), "");
}

KV_DIRECTORY_ENGINES(DirectoryUserTest);

// Avatar versions queue their operation records through the log writer.
class DirectoryAvatarVersionTest : public testenv::DirectoryDB {
 protected:
  void SetUp() override {
    DirectoryDB::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The short tick gets queued records written quickly, while the one-hour settings lie far
    // beyond the test's run. They are set before InitOperLog so that the writer starts with them.
    SetLogTimingsForTest({.tick = 20ms, .firstClean = 1h, .checkEvery = 1h, .passPause = 1ms});
    InitOperLog();
  }
  void TearDown() override {
    // The writers stop before the base class tears the database down, so none of them is still
    // using it.
    testenv::StopLogWritersForTest();
    DirectoryDB::TearDown();
  }
  // The operation records of one action, oldest first, once `want` are stored.
  std::vector<OperLog> Records(int16_t action, size_t want) {
    // Records are written in the background, so this polls up to 500 times with 10 ms pauses,
    // about 5 seconds. On timeout the empty result fails the size check of the caller.
    for (int i = 0; i < 500; ++i) {
      auto rows = h_->Query("SELECT * FROM vorn_operlog WHERE action = ? ORDER BY rid", {action});
      if (rows && rows->size() >= want) return RecordsFromRows<OperLog>(*rows);
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }
};

// Raises a user once, an unknown user once and a group twice, then matches the stored records with
// those calls.
TEST_P(DirectoryAvatarVersionTest, RaisesQueueTheirRecords) {
  uint32_t u = AddUser("u", "Una");
  uint32_t g = AddGroup(u, "Grp");
  EXPECT_EQ(IncrementUserAver(u).value_or(0), 2u);
  // The fallback of 9 separates a successful 0 from an error.
  EXPECT_EQ(IncrementUserAver(4242).value_or(9), 0u);
  EXPECT_EQ(IncrementGroupAver(g).value_or(0), 2u);
  EXPECT_EQ(IncrementGroupAver(g).value_or(0), 3u);
  EXPECT_EQ(GetUserAver(u).value_or(0), 2u);

  // Ordering by rid puts the record of the known user before that of 4242.
  auto users = Records(202, 2);
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].LogType, 2);
  EXPECT_EQ(users[0].OperUID, u);
  EXPECT_EQ(users[0].TargetID, u);
  EXPECT_EQ(users[0].OperName, "Una");
  EXPECT_EQ(users[0].TargetName, "Una");
  EXPECT_EQ(users[0].OldValue, "v1");
  EXPECT_EQ(users[0].NewValue, "v2");
  // A user without a row: nothing changes, the record still goes out.
  EXPECT_EQ(users[1].TargetID, 4242u);
  EXPECT_EQ(users[1].OldValue, "");
  EXPECT_EQ(users[1].NewValue, "v0");

  // The two raises give v1 to v2 and then v2 to v3, so the first record holds the old v1 and the
  // second the new v3.
  auto groups = Records(108, 2);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].LogType, 1);
  EXPECT_EQ(groups[0].OperUID, 0u);
  EXPECT_EQ(groups[0].OperName, "");
  EXPECT_EQ(groups[0].TargetID, g);
  EXPECT_EQ(groups[0].TargetName, "Grp");
  EXPECT_EQ(groups[0].OldValue, "v1");
  EXPECT_EQ(groups[1].NewValue, "v3");
}

KV_DIRECTORY_ENGINES(DirectoryAvatarVersionTest);


}  // namespace
}  // namespace db
