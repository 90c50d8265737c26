// User-account operations on each engine: rows, rights, links and records
// read back from the database, the Kernel's group cache from the process.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/comm/comm.h"
#include "server/config/config.h"
#include "server/db/dao_operlog.h"
#include "server/db/dao_reg_pending.h"
#include "server/kernel/group_list.h"
#include "server/manager/utils/utils_directory_test_env.h"
#include "server/manager/utils/utils_permission.h"
#include "server/manager/utils/utils_register.h"
#include "server/manager/utils/utils_user.h"

namespace manager {
namespace {

// The helpers read the tables with plain SQL rather than through the functions under test, so a
// wrong write cannot be hidden by an equally wrong read.
class UserOpsTest : public DirectoryOpsTest {
 protected:
  void SetUp() override {
    DirectoryOpsTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that call, so it has to be
    // checked here before going on with a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    LoadConfig(kIni);
  }
  // With random_signature off, a new user's signature is the fixed text, which makes it comparable
  // in CreateReadAndDelete.
  static constexpr const char* kIni =
      "[register]\nrandom_avatar = false\nrandom_signature = false\n[default]\ndefault_signature = 签名\n";
  int64_t LoginLogin(uint32_t uid) {
    // MAX over no rows is NULL, which COALESCE turns into -1. A missing rights row can thus be
    // told from a stored 0, which means disabled.
    return Count("SELECT COALESCE(MAX(login_login), -1) FROM vorn_limit WHERE uid = ?", {uid});
  }
  std::string UserText(uint32_t uid, const std::string& column) {
    // A placeholder cannot stand for a column name, so the column is joined into the statement;
    // callers here pass literals only.
    auto row = h_->QueryRow("SELECT " + column + " FROM vorn_user WHERE uid = ?", {uid});
    return row ? row->Text(size_t{0}) : "<none>";
  }
};

TEST_P(UserOpsTest, CreateReadAndDelete) {
  AddDeptUser(9000, 1, 7);  // the highest order anywhere
  const int64_t attrBefore = config::GetIntDefault("version", "attr_ver", 1);
  // The test adds no department 42. The link is written all the same, and the department name
  // reads back empty further down.
  auto uid = CreateUser({"zhang", "pw-1", "张三", 42, "138", "", "工程师"});
  ASSERT_TRUE(uid) << uid.error().Text();
  EXPECT_EQ(config::GetIntDefault("version", "attr_ver", 1), attrBefore + 1);
  // The stored digest is MD5(MD5(password) + salt).
  const std::string salt = UserText(*uid, "salt");
  EXPECT_EQ(salt.size(), 6u);
  EXPECT_EQ(UserText(*uid, "password"), comm::MD5(comm::MD5("pw-1") + salt));
  EXPECT_EQ(UserText(*uid, "shows"), "签名");
  // The order is one above the highest in the whole table: uid 9000 has 7 in department 1, so the
  // first user of department 42 gets 8, not 1.
  EXPECT_EQ(Count("SELECT rorder FROM vorn_deptuser WHERE uid = ? AND did = 42", {*uid}), 8);
  EXPECT_EQ(LoginLogin(*uid), 1);  // default rights
  // Account records carry the display name as the target and the account as the value.
  OperRow created = OperLog(208);
  EXPECT_EQ(created.targetName, "张三");
  EXPECT_EQ(created.newValue, "zhang");

  auto info = GetUserByID(*uid);
  ASSERT_TRUE(info);
  // Comparing the encoded text fixes the field names, their order and the number types together.
  // Doubled braces are fmt's escape for one brace.
  EXPECT_EQ(*comm::json::Encode(UserInfoJSON(*info)),
            fmt::format(R"({{"uid":{},"account":"zhang","name":"张三","mobile":"138","email":"","job":"工程师",)"
                        R"("sex":0,"dept_id":42,"dept_name":"","status":1,"disk_size":8192,"name_color":0}})",
                        *uid));
  EXPECT_FALSE(CreateUser({"zhang", "x", "again"}));  // the account is unique

  // Delete: links, rights and memberships go, the cached member too.
  owner_ = AddUser("owner");
  uint32_t gid = AddGroup(owner_, "g", {*uid});
  // The cached member set is filled by hand, so the check after the delete shows that the user was
  // taken out of it and the owner kept.
  kernel::SetGroupMembersToCache(gid, {owner_, *uid}, {});
  // These functions return an error object that is false on success, hence ASSERT_FALSE for a call
  // that must work.
  ASSERT_FALSE(deleteUserCore(*uid, true));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_user WHERE uid = ?", {*uid}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_deptuser WHERE uid = ?", {*uid}), 0);
  EXPECT_EQ(LoginLogin(*uid), -1);
  EXPECT_EQ(Role(gid, *uid), -1);
  EXPECT_EQ(kernel::GroupList().GetGroupInfo(gid)->members, (kernel::UIDSet{owner_}));
  // The record still holds name and account although the row is gone, so they have to be read
  // before the row is deleted.
  OperRow deleted = OperLog(209);
  EXPECT_EQ(deleted.targetName, "张三");
  EXPECT_EQ(deleted.oldValue, "zhang");
  // Deleting a user who no longer exists is an error, not a silent success.
  EXPECT_TRUE(deleteUserCore(*uid, true));
}

TEST_P(UserOpsTest, Update) {
  int64_t dept = AddDept("市场部");
  uint32_t uid = AddUser("li", "李四");
  // The user starts with a mobile number, so the first case shows that an empty field overwrites
  // the stored value instead of keeping it.
  Exec("UPDATE vorn_user SET mobile = '139' WHERE uid = ?", {uid});
  // The cases run in order on one user and build on each other: colour 3 from the third case is
  // what the last two must keep, and the last one undoes the department of the fourth.
  struct Case {
    const char* name;
    UpdateUserParams p;
    int64_t color;
    std::vector<int> logs;  // actions written, besides 204
  } cases[] = {
      {"colour 9 ignored, mobile cleared", {uid, "李四", 0, "", "", "", 9}, 0, {}},
      {"colour -1 ignored", {uid, "李四", 0, "", "", "", -1}, 0, {}},
      {"colour 3 and a rename", {uid, "李四四", 0, "", "", "", 3}, 3, {200}},
      {"absent colour keeps it; a department", {uid, "李四四", dept, "", "a@b", "", std::nullopt}, 3, {210}},
      {"back to none", {uid, "李四四", 0, "", "", "", std::nullopt}, 3, {210}},
  };
  // Record counts are running totals. After the third case they are 200: 1, 210: 0, 204: 3; after
  // the fifth 200: 1, 210: 2, 204: 5.
  std::map<int, int64_t> expected{{200, 0}, {210, 0}, {204, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(UpdateUser(c.p));
    EXPECT_EQ(Count("SELECT namecolor FROM vorn_user WHERE uid = ?", {uid}), c.color);
    EXPECT_EQ(UserText(uid, "mobile"), "");
    for (int a : c.logs) ++expected[a];
    ++expected[204];
    // All three actions are checked after each case, so a record written without being listed in
    // the case fails too.
    for (const auto& [action, n] : expected) EXPECT_EQ(OperCountAfterFlush(action), n) << action;
  }
  // The records come oldest first: the move into the department, then the move out of it.
  auto moves = OperLogs(210, 2);
  EXPECT_EQ(moves[0].oldValue, "未分配");
  EXPECT_EQ(moves[0].newValue, "市场部");
  EXPECT_EQ(moves[1].newValue, "未分配");
  EXPECT_EQ(OperLog(204).newValue, "手机/邮箱/职位等资料已更新");
  // Department 0 means no link row at all, not a link to a department 0.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_deptuser WHERE uid = ?", {uid}), 0);
}

TEST_P(UserOpsTest, StatusPasswordQuotaAndStats) {
  uint32_t a = AddUser("a"), b = AddUser("b"), c = AddUser("c");
  Exec("DELETE FROM vorn_limit WHERE uid IN (?, ?, ?)", {a, b, c});
  // Only c has a rights row, and it says 0. Users a and b have none and count as active, which
  // gives 3 in total, 2 active and 1 inactive.
  Exec("INSERT INTO vorn_limit (uid, login_login) VALUES (?, 0)", {c});
  auto stats = GetUserStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(*comm::json::Encode(UserStatsJSON(*stats)), R"({"total_count":3,"active_count":2,"inactive_count":1})");

  ASSERT_FALSE(toggleUserStatusCore(a, 0, true));  // no rights row: one is made
  EXPECT_EQ(LoginLogin(a), 0);
  // The old value is "enabled" although no row existed, in line with the statistics above.
  EXPECT_EQ(OperLog(206).oldValue, "启用");
  EXPECT_EQ(OperLog(206).newValue, "禁用");
  // The status is stored as given, so 2 must not be folded into 0 or 1.
  ASSERT_FALSE(toggleUserStatusCore(a, 2, true));
  EXPECT_EQ(LoginLogin(a), 2);
  EXPECT_EQ(OperLogs(206, 2).back().oldValue, "禁用");

  ASSERT_FALSE(ResetUserPassword(b, "new-pw"));
  // The salt is read after the reset, so the check holds whether or not the reset changes it.
  EXPECT_EQ(UserText(b, "password"), comm::MD5(comm::MD5("new-pw") + UserText(b, "salt")));
  EXPECT_EQ(OperLog(207).targetName, "b");
  // Zero is accepted as a quota and stored; the record shows both sizes with their unit.
  ASSERT_FALSE(UpdateUserDiskSize(b, 0));
  EXPECT_EQ(OperLog(205).oldValue, "8192 MB");
  EXPECT_EQ(OperLog(205).newValue, "0 MB");

  owner_ = a;
  uint32_t live = AddGroup(a, "live", {b}), gone = AddGroup(a, "gone", {b});
  // Only the group row is marked; b's membership of it stays. The query therefore has to look at
  // the group's deleted flag, not just at the members.
  Exec("UPDATE vorn_group SET deleted = 1 WHERE gid = ?", {gone});
  auto gids = GetUserGroupIDs(b);
  ASSERT_TRUE(gids);
  EXPECT_EQ(*gids, std::vector<uint32_t>{live});
  // A user without groups gets an empty list, not an error.
  EXPECT_TRUE(GetUserGroupIDs(c)->empty());
}

TEST_P(UserOpsTest, BatchChanges) {
  int64_t dept = AddDept("销售部");
  uint32_t a = AddUser("a", "甲"), b = AddUser("b", "乙");
  // Unknown uids count for department and status changes.
  EXPECT_EQ(BatchAssignDept({a, b, 777777}, dept), 3);
  EXPECT_EQ(OperLog(210).newValue, "批量调整部门至「销售部」");
  EXPECT_EQ(BatchAssignDept({a}, 0), 1);
  // This batch of one, moved to department 0, is recorded with the user as its target and the
  // plain "unassigned" text, not the batch wording.
  EXPECT_EQ(OperLogs(210, 2).back().newValue, "未分配");
  EXPECT_EQ(OperLogs(210, 2).back().targetName, "甲");
  EXPECT_EQ(BatchToggleStatus({a, b}, 0), 2);
  EXPECT_EQ(OperLog(206).newValue, "批量禁用账号");
  EXPECT_EQ(LoginLogin(b), 0);
  // Deletion counts only users that existed, unlike the two batch changes above, and writes no
  // record when there were none.
  EXPECT_EQ(BatchDeleteUsers({777777, 777778}), 0);
  EXPECT_EQ(OperCountAfterFlush(209), 0);
  // The record names the first uid of the list, here b, and the unknown uid is left out of the
  // count.
  EXPECT_EQ(BatchDeleteUsers({b, a, 777777}), 2);
  EXPECT_EQ(OperLog(209).newValue, "批量删除账号（乙 等）");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_user"), 0);
}

TEST_P(UserOpsTest, Import) {
  // The comma and quotes in the name show that a department is matched by its whole text.
  const int64_t dept = AddDept("研发部, \"核心\"组");
  AddDeptUser(9000, dept, 20);  // the highest order anywhere
  AddUser("exists", "已有");
  const int64_t attr = config::GetIntDefault("version", "attr_ver", 1);
  // In order: added; no password, failed; no account, failed; known account, skipped; unknown
  // department, added without a link; account repeated within the list, skipped.
  const std::vector<ImportUserRow> rows = {
      {"imp1", "导入一", "pw1", "研发部, \"核心\"组", "138", "a@b.c", "工程师"},
      {"imp2", "无密码", "", "研发部, \"核心\"组", "139", "", ""},
      {"", "无账号", "pw", "", "", "", ""},
      {"exists", "改名", "pw", "", "", "", "不会写入"},
      {"imp3", "导入三", "pw3", "不存在的部门", "", "", ""},
      {"imp1", "第二次", "pw", "", "", "", ""},
  };
  // Each row lands in one counter: 2 + 2 + 2 = 6. Only failed rows leave an error text, which
  // starts with the account and so with a bare colon for the row that has none.
  ImportUserResult r = ImportUsers(rows);
  EXPECT_EQ(*comm::json::Encode(ImportUserResultJSON(r)),
            R"({"total":6,"success":2,"skipped":2,"failed":2,"errors":["imp2: 账号和密码不能为空",": 账号和密码不能为空"]})");
  // The data version rises once per import, not once for each of the two new users.
  EXPECT_EQ(config::GetIntDefault("version", "attr_ver", 1), attr + 1);
  EXPECT_EQ(OperLog(208).newValue, "CSV 导入账号：成功 2，跳过 2，失败 2");

  // The lookup gives the uid, or 0 when the account does not exist.
  const uint32_t imp1 = db::UserAccountExists("imp1"), imp3 = db::UserAccountExists("imp3");
  ASSERT_NE(imp1, 0u);
  ASSERT_NE(imp3, 0u);
  EXPECT_EQ(UserText(imp1, "name"), "导入一");
  EXPECT_EQ(UserText(imp1, "password"), comm::MD5(comm::MD5("pw1") + UserText(imp1, "salt")));
  EXPECT_EQ(UserText(imp1, "mobile") + "|" + UserText(imp1, "email") + "|" + UserText(imp1, "job"),
            "138|a@b.c|工程师");
  // One above uid 9000's order of 20.
  EXPECT_EQ(Count("SELECT rorder FROM vorn_deptuser WHERE uid = ? AND did = ?", {imp1, dept}), 21);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_deptuser WHERE uid = ?", {imp3}), 0);  // unknown department
  EXPECT_EQ(LoginLogin(imp3), 1);
  // The existing account is left as it was; refused rows left nothing.
  EXPECT_EQ(UserText(db::UserAccountExists("exists"), "name"), "已有");
  // The existing user, imp1 and imp3. Uid 9000 has only a department link, no user row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_user"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_limit"), 2);  // the two imported (the fixture adds none)
  // The links of uid 9000 and imp1.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_deptuser"), 2);

  // Nothing new: no record, no data version, an empty error list.
  r = ImportUsers({rows[0], rows[3]});
  EXPECT_EQ(*comm::json::Encode(ImportUserResultJSON(r)),
            R"({"total":2,"success":0,"skipped":2,"failed":0,"errors":[]})");
  EXPECT_EQ(config::GetIntDefault("version", "attr_ver", 1), attr + 1);
  EXPECT_EQ(OperCountAfterFlush(208), 1);

  // A failed row alone is still summed up.
  r = ImportUsers({rows[1]});
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(OperLogs(208, 2).back().newValue, "CSV 导入账号：成功 0，跳过 0，失败 1");
  // The failed row was recorded, but as no user was added the data version stays.
  EXPECT_EQ(config::GetIntDefault("version", "attr_ver", 1), attr + 1);

  // An empty or unmatched name gives 0, the id that stands for no department.
  EXPECT_EQ(getDeptIDByName(""), 0);
  EXPECT_EQ(getDeptIDByName(" 研发部, \"核心\"组"), 0);  // not trimmed
  const int64_t twin = AddDept("研发部, \"核心\"组");
  EXPECT_GT(twin, dept);
  EXPECT_EQ(getDeptIDByName("研发部, \"核心\"组"), dept);  // the lowest did
}

TEST_P(UserOpsTest, BatchCreate) {
  const int64_t dept = AddDept("测试部");
  AddDeptUser(9000, dept, 5);
  AddUser("dev9", "老九");
  const int64_t attr = config::GetIntDefault("version", "attr_ver", 1);
  // Both ends of the range belong to it and the numbers are not padded: dev8, dev9, dev10, dev11.
  // As dev9 exists, 3 of the 4 are created.
  BatchCreateUserResult r = BatchCreateUsers({"dev", 8, 11, "secret", dept});
  // The accounts list holds the skipped ones, not the created ones.
  EXPECT_EQ(*comm::json::Encode(BatchCreateUserResultJSON(r)),
            R"({"total":4,"success":3,"skipped":1,"accounts":["dev9"]})");
  EXPECT_EQ(config::GetIntDefault("version", "attr_ver", 1), attr + 1);
  EXPECT_EQ(OperLog(208).newValue, "批量创建账号 3 个，跳过 1 个");
  // Orders go on from uid 9000's 5 without a gap: dev8 gets 6, dev10 gets 7 and dev11 gets 8, as
  // the skipped dev9 uses none.
  int64_t order = 5;
  for (const char* account : {"dev8", "dev10", "dev11"}) {
    SCOPED_TRACE(account);
    const uint32_t uid = db::UserAccountExists(account);
    ASSERT_NE(uid, 0u);
    // A batch-created user is named after its account.
    EXPECT_EQ(UserText(uid, "name"), account);
    EXPECT_EQ(UserText(uid, "password"), comm::MD5(comm::MD5("secret") + UserText(uid, "salt")));
    EXPECT_EQ(Count("SELECT rorder FROM vorn_deptuser WHERE uid = ? AND did = ?", {uid, dept}), ++order);
  }
  EXPECT_EQ(UserText(db::UserAccountExists("dev9"), "name"), "老九");

  // Every account present: nothing counted, written or raised.
  r = BatchCreateUsers({"dev", 8, 11, "secret", dept});
  EXPECT_EQ(*comm::json::Encode(BatchCreateUserResultJSON(r)),
            R"({"total":4,"success":0,"skipped":4,"accounts":["dev8","dev9","dev10","dev11"]})");
  EXPECT_EQ(config::GetIntDefault("version", "attr_ver", 1), attr + 1);
  EXPECT_EQ(OperCountAfterFlush(208), 1);
  // Without a prefix the accounts are the numbers; no department, no link.
  r = BatchCreateUsers({"", 1, 2, "x", 0});
  EXPECT_EQ(r.success, 2);
  EXPECT_NE(db::UserAccountExists("2"), 0u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_deptuser WHERE uid = ?", {db::UserAccountExists("2")}), 0);
}

TEST_P(UserOpsTest, Permissions) {
  uint32_t a = AddUser("a", "甲"), b = AddUser("b");
  Exec("DELETE FROM vorn_limit WHERE uid IN (?, ?)", {a, b});
  // No rights row: the defaults, and no row is made by reading.
  auto info = GetUserPermission(a);
  ASSERT_TRUE(info);
  // The full set of rights is returned even without a row, so a caller can look up a key without
  // checking for it.
  EXPECT_EQ(info->Permissions.size(), 35u);
  EXPECT_EQ(info->Permissions.at("login_login"), 1);
  EXPECT_EQ(info->Permissions.at("linux_pc_only"), 0);
  EXPECT_EQ(info->Permissions.at("upload_speed"), 0);
  EXPECT_EQ(LoginLogin(a), -1);
  // A missing user is an error, whereas a missing rights row is not.
  EXPECT_FALSE(GetUserPermission(888888));

  // An empty map only makes the row; unknown keys are not written.
  ASSERT_FALSE(UpdateUserPermission(a, {}));
  EXPECT_EQ(LoginLogin(a), 1);
  // Keys are column names, so they must be filtered: writing "uid" would hand a's rights row to
  // user 99.
  ASSERT_FALSE(UpdateUserPermission(a, {{"send_file", 0}, {"uid", 99}, {"upload_speed", 64}, {"password", 1}}));
  EXPECT_EQ(Count("SELECT send_file FROM vorn_limit WHERE uid = ?", {a}), 0);
  EXPECT_EQ(Count("SELECT upload_speed FROM vorn_limit WHERE uid = ?", {a}), 64);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_limit WHERE uid = 99"), 0);

  // User b still has no rights row here, so the batch has to make one before it can set the two
  // rights.
  ASSERT_FALSE(BatchUpdateUserPermissions({a, b}, {{"login_login", 0}, {"view_purview", 0}}));
  EXPECT_EQ(LoginLogin(a), 0);
  EXPECT_EQ(LoginLogin(b), 0);
  EXPECT_EQ(Count("SELECT view_purview FROM vorn_limit WHERE uid = ?", {b}), 0);
  EXPECT_EQ(OperCountAfterFlush(206), 0);  // rights changes write no record

  // The permission page's list: one row per department link, by uid.
  int64_t d1 = AddDept("一部"), d2 = AddDept("二部");
  AddDeptUser(a, d1);
  AddDeptUser(a, d2);
  // Rows are counted, not users: a appears twice through its two links, and b once with an empty
  // department name, which gives 3.
  auto page = GetUserListForPermission(1, 20, "", 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 3);
  ASSERT_EQ(page->list.size(), 3u);
  EXPECT_EQ(page->list[2].UID, b);
  EXPECT_EQ(page->list[2].DeptName, "");
  auto inDept = GetUserListForPermission(1, 20, "", d2);
  ASSERT_TRUE(inDept);
  ASSERT_EQ(inDept->list.size(), 1u);
  EXPECT_EQ(inDept->list[0].DeptName, "二部");
  // The keyword also finds a user by uid.
  auto byUID = GetUserListForPermission(1, 20, std::to_string(b), 0);
  ASSERT_TRUE(byUID);
  EXPECT_EQ(byUID->total, 1);
  // With two rows to a page, the second page holds the third row only.
  auto second = GetUserListForPermission(2, 2, "", 0);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->list.size(), 1u);
  EXPECT_EQ(second->list[0].UID, b);
}

TEST_P(UserOpsTest, Registrations) {
  // An empty configuration brings out the built-in defaults, where both random settings are on.
  LoadConfig("");
  EXPECT_EQ(*comm::json::Encode(RegisterConfigJSON(GetRegisterConfig())),
            R"({"allow_register":false,"require_approval":false,"default_dept_id":0,"random_avatar":true,)"
            R"("random_signature":true})");
  LoadConfig(kIni);
  // Fields not named here stay unset and must leave their settings alone. kIni turns random_avatar
  // off while the default is on, so a reset to the default would show.
  ASSERT_FALSE(UpdateRegisterConfig({.requireApproval = true, .defaultDeptID = 7}));
  RegisterConfig saved = GetRegisterConfig();
  EXPECT_TRUE(saved.RequireApproval);
  EXPECT_FALSE(saved.AllowRegister);
  EXPECT_EQ(saved.DefaultDeptID, 7);
  EXPECT_FALSE(saved.RandomAvatar);  // untouched

  int64_t dept = AddDept("待审部");
  uint32_t a = AddUser("pa", "甲"), b = AddUser("pb", "乙"), c = AddUser("pc", "丙");
  AddDeptUser(a, dept, 3);
  for (uint32_t u : {a, b, c}) {
    ASSERT_FALSE(db::SetUserLoginLogin(u, 0));
    ASSERT_FALSE(db::InsertRegPending(u, db::GetUserAccountForLog(u), db::GetUserNameForLog(u)));
  }
  // This pending row has no user behind it and must be listed all the same, as the fourth entry.
  ASSERT_FALSE(db::InsertRegPending(999999, "ghost", "幽灵"));
  auto pending = GetPendingUsers();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 4u);
  EXPECT_EQ((*pending)[0].DeptName, "待审部");
  EXPECT_EQ((*pending)[1].DeptName, "");
  // The time is laid out as "YYYY-MM-DD HH:MM:SS": 19 characters, with the space at index 10.
  EXPECT_EQ((*pending)[0].ApplyTime.size(), 19u);
  EXPECT_EQ((*pending)[0].ApplyTime[10], ' ');

  // Approval: the right goes on for users that exist; a uid without a user
  // row gets no rights row; the data version rises once.
  const int64_t attr = config::GetIntDefault("version", "attr_ver", 1);
  ASSERT_FALSE(ApprovePendingUsers({a, 999999, b}));
  EXPECT_EQ(LoginLogin(a), 1);
  EXPECT_EQ(LoginLogin(b), 1);
  EXPECT_EQ(LoginLogin(999999), -1);
  EXPECT_EQ(config::GetIntDefault("version", "attr_ver", 1), attr + 1);
  // Three of the four pending rows are gone, the one without a user included; only c's is left.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_reg_pending"), 1);

  // Rejection deletes the user (logged) and the pending row, also when the
  // user is gone already.
  ASSERT_FALSE(RejectPendingUsers({c, 888888}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_user WHERE uid = ?", {c}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_reg_pending"), 0);
  EXPECT_EQ(OperLog(209).oldValue, "pc");
  // Only c's deletion is recorded; the uid without a user adds nothing.
  EXPECT_EQ(OperCountAfterFlush(209), 1);
}

// The extension is compared without regard to case, and a name with another extension or none
// falls back to PNG. No database is involved, so this is a plain test that runs once.
TEST(RegisterPreview, ImageTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.JPG", "image/jpeg"}, {"b.jpeg", "image/jpeg"}, {"c.Gif", "image/gif"}, {"d.png", "image/png"},
      {"e.webp", "image/png"}, {"f", "image/png"}};
  for (const auto& [name, type] : cases) EXPECT_EQ(detectImageMime(name), type) << name;
}

KV_DIRECTORY_ENGINES(UserOpsTest);

}  // namespace
}  // namespace manager
