/*
 * Checks, against a real database, how the pending list and the login right behave alone and as
 * steps of one registration. The first test sets the right with and without an existing rights
 * row, the second follows pending rows from insert to delete, and the last runs a whole
 * registration in a transaction that first fails and then succeeds. Each test uses its own uids.
 */
#include "server/db/dao_reg_pending.h"

#include <gtest/gtest.h>

#include <thread>

#include "server/db/dao_login.h"
#include "server/db/dao_permission.h"
#include "server/db/directory_test_env.h"

namespace db {
namespace {

class DirectoryRegistrationTest : public testenv::DirectoryDB {};

TEST_P(DirectoryRegistrationTest, LoginRightOfPendingUsers) {
  struct Case {
    bool existingRow;
    int8_t value;
  };
  uint32_t uid = 6000;
  // Uids 6001 to 6004, one per case. The rows made beforehand have send_file off, so a
  // SetUserLoginLogin that rebuilt the row from defaults would show up as send_file 1.
  for (const Case& k : {Case{false, 0}, Case{false, 1}, Case{true, 0}, Case{true, 1}}) {
    ++uid;
    if (k.existingRow) {
      LimitConfig cfg;
      cfg.SendFile = false;
      ASSERT_FALSE(SaveUserLimit(uid, cfg));
    }
    ASSERT_FALSE(SetUserLoginLogin(uid, k.value));
    auto row = GetUserLimit(uid);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->LoginLogin, k.value) << uid;
    // Nothing else changes; a new row has every other right at its default.
    EXPECT_EQ(row->SendFile, k.existingRow ? 0 : 1) << uid;
    EXPECT_EQ(row->LinuxPcOnly, 0);
    EXPECT_EQ(row->UploadSpeedLimit, 0);
    EXPECT_EQ(row->SendMsg, 1);
  }
}

TEST_P(DirectoryRegistrationTest, PendingList) {
  auto empty = GetRegPendingList();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_FALSE(InsertRegPending(7002, "second", "S"));
  // The pauses keep the created_at values apart, since the list is ordered by them. The uids go in
  // as 7002, 7001, 7003, so an order by uid would fail the checks below.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(InsertRegPending(7001, "third", "T"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(InsertRegPending(7003, "fourth", "F"));
  EXPECT_TRUE(InsertRegPending(7003, "again", "A"));
  auto list = GetRegPendingList();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].UID, 7002u);
  EXPECT_EQ((*list)[1].Account, "third");
  EXPECT_EQ((*list)[2].Name, "F");
  EXPECT_TRUE((*list)[0].CreatedAt.has_value());

  auto c = Conn();
  const uint64_t before = c.StatementCount();
  ASSERT_FALSE(DeleteRegPendingByUIDs({}, &c));
  EXPECT_EQ(c.StatementCount(), before);
  // 9999 has no pending row; a uid that matches nothing is no error.
  ASSERT_FALSE(DeleteRegPendingByUIDs({7002, 7003, 9999}, &c));
  EXPECT_FALSE(IsRegPending(7002));
  EXPECT_FALSE(IsRegPending(7003));
  EXPECT_TRUE(IsRegPending(7001));
}

TEST_P(DirectoryRegistrationTest, RegistrationIsOneTransaction) {
  // The pending row of this uid is taken, so the registration's last step
  // fails and everything before it is undone.
  const uint32_t next = static_cast<uint32_t>(Count("SELECT COALESCE(MAX(uid), 999) FROM vorn_user")) + 1;
  ASSERT_FALSE(InsertRegPending(next, "squatter", ""));
  // As the Login service registers a user who needs approval.
  uint32_t made = 0;
  // Each step gets tx; a step left on its default connection would not belong to the transaction
  // and could outlive the rollback.
  auto registerNewbie = [&](platform::sql::Transaction& tx) -> comm::Error {
    auto uid = CreateUser("newbie", "New", "", "", "", &tx);
    if (!uid) return uid.error();
    made = *uid;
    if (auto e = SaveNewUserLimit(*uid, &tx)) return e;
    if (auto e = SetUserLoginLogin(*uid, 0, &tx)) return e;
    return InsertRegPending(*uid, "newbie", "New", &tx);
  };
  auto err = h_->Transact(registerNewbie);
  ASSERT_TRUE(err);
  // Shows that the uid was foreseen correctly (1000 when vorn_user is empty), so the Duplicate
  // below comes from the pending row taken in advance.
  EXPECT_EQ(made, next);
  EXPECT_TRUE(err.Is(comm::ErrorKind::Duplicate));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_user WHERE account = 'newbie'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_limit"), 0);

  // With the uid free, every step stays.
  ASSERT_FALSE(DeleteRegPendingByUIDs({next}));
  ASSERT_FALSE(h_->Transact(registerNewbie));
  EXPECT_EQ(UserAccountExists("newbie"), made);
  EXPECT_EQ(AccountLoginState(made), AccountState::Pending);
}

KV_DIRECTORY_ENGINES(DirectoryRegistrationTest);

}  // namespace
}  // namespace db
