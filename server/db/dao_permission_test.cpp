#include "server/db/dao_permission.h"

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "server/db/dao_user.h"
#include "server/db/directory_test_env.h"

namespace db {
namespace {

class DirectoryRightsTest : public testenv::DirectoryDB {
 protected:
  // The stored value of one rights column of the user.
  int64_t Right(uint32_t uid, const std::string& col) {
    return Count("SELECT " + col + " FROM vorn_limit WHERE uid = ?", {uid});
  }
  // Every right of the row whose name is not listed must hold `others`.
  void ExpectOthers(uint32_t uid, const std::set<std::string>& listed, int64_t others) {
    auto limit = GetUserLimit(uid);
    ASSERT_TRUE(limit);
    for (const auto& [col, v] : LimitToMap(*limit)) {
      if (listed.contains(col) || col == "upload_speed" || col == "download_speed") continue;
      EXPECT_EQ(v, col == "linux_pc_only" ? 0 : others) << col;
    }
  }
};

TEST_P(DirectoryRightsTest, NewUserTemplateFromConfiguration) {
  struct Case {
    const char* on;
    const char* off;
    std::map<std::string, int8_t> expect;  // rights that differ from the defaults
  };
  const Case cases[] = {
      {"", "", {}},
      // A right in both lists ends off; login_login can never be switched off.
      {"group_new,linux_pc_only", "group_new, login_login", {{"group_new", 0}, {"linux_pc_only", 1}}},
      // Names are trimmed and matched exactly; empty and unknown entries are ignored.
      {"", " send_file ,,SEND_MSG, edit_name,bogus", {{"send_file", 0}, {"edit_name", 0}}},
  };
  for (const auto& k : cases) {
    LoadConfig(fmt::format("[default]\nnew_user_limit_on = {}\nnew_user_limit_off = {}\n", k.on, k.off));
    auto got = LimitConfigToMap(GetNewUserLimitConfig());
    ASSERT_EQ(got.size(), 33u);
    for (const auto& [col, v] : got) {
      int8_t want = k.expect.contains(col) ? k.expect.at(col) : (col == "linux_pc_only" ? 0 : 1);
      EXPECT_EQ(v, want) << k.on << " / " << k.off << ": " << col;
    }
  }
}

TEST_P(DirectoryRightsTest, SaveUserLimitStoresEveryRightAsGivenInOneStatement) {
  LimitConfig cfg;
  cfg.SendFile = false;
  cfg.LinuxPCOnly = false;
  cfg.GroupNew = false;
  auto c = Conn();
  const uint64_t before = c.StatementCount();
  ASSERT_FALSE(SaveUserLimit(1001, cfg, &c));
  EXPECT_EQ(c.StatementCount() - before, 1u);
  EXPECT_EQ(Right(1001, "send_file"), 0);
  EXPECT_EQ(Right(1001, "group_new"), 0);
  ExpectOthers(1001, {"send_file", "group_new"}, 1);
  EXPECT_EQ(Right(1001, "upload_speed"), 0);

  // A second row for the same user fails and the first stays as it was.
  EXPECT_TRUE(SaveUserLimit(1001, std::nullopt, &c));
  EXPECT_EQ(Right(1001, "send_file"), 0);

  // No rights given: the defaults.
  ASSERT_FALSE(SaveUserLimit(1002));
  ExpectOthers(1002, {}, 1);
}

TEST_P(DirectoryRightsTest, SaveNewUserLimitSpeeds) {
  struct Case {
    int64_t up, down;
    int64_t wantUp, wantDown;
    uint64_t statements;
  };
  uint32_t uid = 2000;
  for (const Case& k : {Case{-5, 100, 0, 100, 2}, Case{0, 0, 0, 0, 1}, Case{7, -1, 7, 0, 2}}) {
    LoadConfig(fmt::format("[default]\nnew_user_limit_off = send_photo\nnew_user_upload_speed = {}\n"
                           "new_user_download_speed = {}\n",
                           k.up, k.down));
    auto c = Conn();
    const uint64_t before = c.StatementCount();
    ASSERT_FALSE(SaveNewUserLimit(++uid, &c));
    EXPECT_EQ(c.StatementCount() - before, k.statements) << k.up << "/" << k.down;
    EXPECT_EQ(Right(uid, "upload_speed"), k.wantUp);
    EXPECT_EQ(Right(uid, "download_speed"), k.wantDown);
    EXPECT_EQ(Right(uid, "send_photo"), 0);
    EXPECT_EQ(Right(uid, "login_login"), 1);
  }
}

TEST_P(DirectoryRightsTest, ReadingAndChangingARightsRow) {
  // No row: the defaults, and still no row.
  auto none = GetUserLimit(3000);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->UID, 3000u);
  EXPECT_EQ(none->SendMsg, 1);
  EXPECT_EQ(none->LinuxPcOnly, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_limit"), 0);

  ASSERT_FALSE(EnsureUserLimitExists(3000));
  ASSERT_FALSE(EnsureUserLimitExists(3000));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_limit WHERE uid = 3000"), 1);
  ExpectOthers(3000, {}, 1);

  // Values are stored and reported as given, not forced to 0 or 1.
  ASSERT_FALSE(UpdateUserLimitFields(3000, {{"send_msg", 2}, {"upload_speed", 512}}));
  auto m = LimitToMap(*GetUserLimit(3000));
  EXPECT_EQ(m.size(), 35u);
  EXPECT_EQ(m["send_msg"], 2);
  EXPECT_EQ(m["upload_speed"], 512);
  EXPECT_FALSE(m.contains("uid"));

  // A user without a row is changed nowhere.
  ASSERT_FALSE(UpdateUserLimitFields(3001, {{"send_msg", 0}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_limit WHERE uid = 3001"), 0);
}

TEST_P(DirectoryRightsTest, RefusedFieldNamesWriteNothing) {
  ASSERT_FALSE(EnsureUserLimitExists(4000));
  ASSERT_FALSE(EnsureUserLimitExists(4001));
  for (const char* bad : {"uid", "send_msgs", "SEND_MSG", "send_msg = 0, edit_name"}) {
    std::map<std::string, int64_t> fields{{"edit_show", 0}, {bad, 0}};
    EXPECT_EQ(UpdateUserLimitFields(4000, fields).Text(), fmt::format("无效的权限字段: {}", bad));
    EXPECT_EQ(BatchUpdateLimitFields({4000, 4001}, fields).Text(), fmt::format("无效的权限字段: {}", bad));
  }
  ExpectOthers(4000, {}, 1);
  ExpectOthers(4001, {}, 1);
  EXPECT_EQ(Count("SELECT uid FROM vorn_limit WHERE uid = 4000"), 4000);
}

TEST_P(DirectoryRightsTest, BatchUpdateCoversLongListsAsOneWrite) {
  std::vector<uint32_t> uids;
  for (uint32_t u = 5000; u < 5000 + 1201; ++u) {
    uids.push_back(u);
    ASSERT_FALSE(SaveUserLimit(u));
  }
  ASSERT_FALSE(BatchUpdateLimitFields(uids, {{"send_call", 0}, {"download_speed", 9}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_limit WHERE send_call = 0 AND download_speed = 9"), 1201);
}

KV_DIRECTORY_ENGINES(DirectoryRightsTest);

}  // namespace
}  // namespace db
