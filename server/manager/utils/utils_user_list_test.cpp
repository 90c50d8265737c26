// The console's user list and export on each engine: every filter, the sort
// orders, paging past the end, the look-ups that complete each row and how
// many statements they cost.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "server/manager/utils/utils_directory_test_env.h"
#include "server/manager/utils/utils_user_list.h"

namespace manager {
namespace {

using platform::sql::DateTime;

constexpr int64_t kNow = 1800000000;
constexpr int64_t kDay = 86400;
constexpr int64_t kT0 = 1704844800;

class UserListTest : public DirectoryOpsTest {
 protected:
  // Five users that each filter tells apart:
  //   twelve (uid 12): never online, never wrote, no creation time
  //   a12b  "甲":     online exactly 7 days ago, colour 3, created T0, department A
  //   x0    "名12":   online 7 days + 1 s ago, wrote 31 days ago, created T0 + 1 day
  //   off1  "关":     disabled, online 100 days ago, created T0 + 2 days, department A
  //   norow "负-5":   no rights row, online 200 days ago, created T0 + 1 day, department B
  void SetUp() override {
    DirectoryOpsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Exec("INSERT INTO vorn_user (uid, account, name, password, salt, shows) VALUES (12, 'twelve', '十二', '', '', '')");
    Exec("INSERT INTO vorn_limit (uid, login_login) VALUES (12, 1)");
    a12b_ = Make("a12b", "甲", 3, kT0, kNow - 7 * kDay, 0);
    x0_ = Make("x0", "名12", 0, kT0 + kDay, kNow - 7 * kDay - 1, kNow - 31 * kDay);
    off1_ = Make("off1", "关", 0, kT0 + 2 * kDay, kNow - 100 * kDay, 0);
    norow_ = Make("norow", "负-5", 0, kT0 + kDay, kNow - 200 * kDay, 0);
    Exec("UPDATE vorn_limit SET login_login = 0 WHERE uid = ?", {off1_});
    Exec("DELETE FROM vorn_limit WHERE uid = ?", {norow_});
    deptA_ = AddDept("甲部");
    deptB_ = AddDept("乙部");
    AddDeptUser(a12b_, deptA_);
    AddDeptUser(off1_, deptA_);
    AddDeptUser(norow_, deptB_);
  }

  uint32_t Make(const std::string& account, const std::string& name, int64_t color, int64_t created,
                int64_t online, int64_t msg) {
    uint32_t uid = AddUser(account, name);
    Exec("UPDATE vorn_user SET namecolor = ?, createtime = ?, lastonline = ?, lastmsg = ? WHERE uid = ?",
         {color, DateTime::FromUnix(created), online, msg, uid});
    Exec("INSERT INTO vorn_limit (uid, login_login) VALUES (?, 1)", {uid});
    return uid;
  }

  static std::string Accounts(const std::vector<UserListItem>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ",") + i.account;
    return out;
  }
  std::string Export(UserListFilter f) {
    f.now = kNow;
    auto items = ExportUsersFiltered(f);
    EXPECT_TRUE(items) << items.error().Text();
    return items ? Accounts(*items) : "<error>";
  }

  uint32_t a12b_ = 0, x0_ = 0, off1_ = 0, norow_ = 0;
  int64_t deptA_ = 0, deptB_ = 0;
};

TEST_P(UserListTest, Filters) {
  struct Case {
    const char* name;
    UserListFilter f;
    const char* accounts;  // in uid order
  } cases[] = {
      {"none", {}, "twelve,a12b,x0,off1,norow"},
      {"keyword 12: account, name and uid 12", {.keyword = "12"}, "twelve,a12b,x0"},
      {"keyword 0 matches no uid", {.keyword = "0"}, "x0"},
      {"keyword -5 matches no uid", {.keyword = "-5"}, "norow"},
      {"one department", {.deptID = deptA_}, "a12b,off1"},
      {"without department", {.deptID = -1}, "twelve,x0"},
      {"department -2 filters nothing", {.deptID = -2}, "twelve,a12b,x0,off1,norow"},
      {"active includes users without rights row", {.status = "active"}, "twelve,a12b,x0,norow"},
      {"inactive", {.status = "inactive"}, "off1"},
      {"other status", {.status = "all"}, "twelve,a12b,x0,off1,norow"},
      {"in7 includes exactly 7 days", {.online = "in7"}, "a12b"},
      {"in30", {.online = "in30"}, "a12b,x0"},
      {"over30 excludes never", {.online = "over30"}, "off1,norow"},
      {"over90", {.online = "over90"}, "off1,norow"},
      {"over180", {.online = "over180"}, "norow"},
      {"never online", {.online = "never"}, "twelve"},
      {"unknown range", {.online = "in8"}, "twelve,a12b,x0,off1,norow"},
      {"wrote over 30 days ago", {.msg = "over30"}, "x0"},
      {"never wrote", {.msg = "never"}, "twelve,a12b,off1,norow"},
      {"colour 3", {.nameColor = 3}, "a12b"},
      {"colour 0", {.nameColor = 0}, "twelve,x0,off1,norow"},
      {"colour 9 filters nothing", {.nameColor = 9}, "twelve,a12b,x0,off1,norow"},
      {"registered from", {.regFrom = kT0 + kDay}, "x0,off1,norow"},
      {"registered before", {.regTo = kT0 + kDay}, "a12b"},
      {"registered within", {.regFrom = kT0, .regTo = kT0 + 2 * kDay}, "a12b,x0,norow"},
      {"conditions combine", {.keyword = "12", .status = "active", .online = "in30"}, "a12b,x0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Export(c.f), c.accounts);
    auto page = GetUserListFiltered(1, 100, [&] {
      UserListFilter f = c.f;
      f.now = kNow;
      return f;
    }());
    ASSERT_TRUE(page);
    EXPECT_EQ(Accounts(page->list), c.accounts);
    EXPECT_EQ(page->total, static_cast<int64_t>(page->list.size()));
  }
}

TEST_P(UserListTest, MarketModeIgnoresDepartments) {
  config::SetNoSave("runtime", "run_mode", 1);
  ASSERT_FALSE(config::IsOfficeMode());
  EXPECT_EQ(Export({.deptID = deptA_}), "twelve,a12b,x0,off1,norow");
  EXPECT_EQ(Export({.deptID = -1}), "twelve,a12b,x0,off1,norow");
  auto items = ExportUsersFiltered({.keyword = "a12b"});
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].deptID, 0);
  EXPECT_EQ((*items)[0].deptName, "");
}

TEST_P(UserListTest, SortOrders) {
  struct Case {
    const char* sort;
    bool desc;
    const char* accounts;
  } cases[] = {
      // No creation time last in both directions; equal times by uid.
      {"createtime", true, "off1,x0,norow,a12b,twelve"},
      {"createtime", false, "a12b,x0,norow,off1,twelve"},
      {"uid", true, "norow,off1,x0,a12b,twelve"},
      {"", false, "twelve,a12b,x0,off1,norow"},
      {"name", true, "norow,off1,x0,a12b,twelve"},
      {"lastonline", true, "a12b,x0,off1,norow,twelve"},
      {"lastmsg", true, "x0,twelve,a12b,off1,norow"},
      {"namecolor", false, "twelve,x0,off1,norow,a12b"},
      {"namecolor", true, "a12b,twelve,x0,off1,norow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sort) + (c.desc ? " desc" : " asc"));
    EXPECT_EQ(Export({.sort = c.sort, .desc = c.desc}), c.accounts);
  }
}

TEST_P(UserListTest, PagesAndRows) {
  struct Case {
    int64_t page, size;
    const char* accounts;
  } cases[] = {
      {1, 2, "twelve,a12b"},
      {2, 2, "x0,off1"},
      {3, 2, "norow"},
      {4, 2, ""},
      {std::numeric_limits<int64_t>::max(), 100, ""},  // the offset does not fit: past every row
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    auto r = GetUserListFiltered(c.page, c.size, {.now = kNow});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Accounts(r->list), c.accounts);
    EXPECT_EQ(r->total, 5);
    EXPECT_EQ(r->page, c.page);
    EXPECT_EQ(r->pageSize, c.size);
  }

  // A second link does not change the department shown (lowest iid wins); a
  // link to a missing department shows its id without a name.
  AddDeptUser(a12b_, deptB_);
  AddDeptUser(x0_, 999);
  auto items = ExportUsersFiltered({});
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 5u);
  EXPECT_EQ(*comm::json::Encode(UserListItemJSON((*items)[1])),
            fmt::format(R"({{"uid":{},"account":"a12b","name":"甲","dept_id":{},"dept_name":"甲部","mobile":"",)"
                        R"("email":"","job":"","status":1,"name_color":3,"create_time":{},"last_online":{},)"
                        R"("last_msg":0,"online":false}})",
                        a12b_, deptA_, kT0, kNow - 7 * kDay));
  EXPECT_EQ((*items)[0].createTime, 0);  // no creation time
  EXPECT_EQ((*items)[2].deptID, 999);
  EXPECT_EQ((*items)[2].deptName, "");
  EXPECT_EQ((*items)[3].status, 0);
  EXPECT_EQ((*items)[4].status, 1);  // no rights row
  EXPECT_EQ((*items)[4].deptName, "乙部");
}

// 1,234 users: each look-up runs once per 500 uids, the department names
// once for the three departments.
TEST_P(UserListTest, ExportStatementCount) {
  Exec("DELETE FROM vorn_user");
  Exec("DELETE FROM vorn_limit");
  Exec("DELETE FROM vorn_deptuser");
  const int64_t dids[] = {deptA_, deptB_, AddDept("丙部")};
  std::vector<platform::sql::Args> users, rights, links;
  for (uint32_t i = 0; i < 1234; ++i) {
    const uint32_t uid = 20000 + i;
    users.push_back({uid, "bulk" + std::to_string(i), "批量" + std::to_string(i), "", "", ""});
    rights.push_back({uid, i % 7 == 0 ? 0 : 1});
    links.push_back({uid, dids[i % 3], 0});
  }
  auto lease = h_->Acquire();
  ASSERT_TRUE(lease);
  ASSERT_TRUE(lease->InsertRows("vorn_user", {"uid", "account", "name", "password", "salt", "shows"}, users, 200));
  ASSERT_TRUE(lease->InsertRows("vorn_limit", {"uid", "login_login"}, rights, 200));
  ASSERT_TRUE(lease->InsertRows("vorn_deptuser", {"uid", "did", "rorder"}, links, 200));

  uint64_t before = lease->StatementCount();
  auto items = ExportUsersFiltered({}, &*lease);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1234u);
  // The user query, 3 status runs, 3 department-link runs, 1 name query.
  EXPECT_EQ(lease->StatementCount() - before, 8u);
  EXPECT_EQ((*items)[7].status, 0);
  EXPECT_EQ((*items)[1233].deptName, "甲部");  // 1233 % 3 == 0
  EXPECT_EQ((*items)[1000].deptName, "乙部");
  EXPECT_EQ((*items)[500].deptName, "丙部");

  auto rows = lease->Query("SELECT uid, account, name, mobile, email, job, namecolor, createtime, lastonline, "
                           "lastmsg FROM vorn_user ORDER BY uid");
  ASSERT_TRUE(rows);
  before = lease->StatementCount();
  EXPECT_EQ(fillUserListItems(*lease, *rows, false).size(), 1234u);
  EXPECT_EQ(lease->StatementCount() - before, 3u);  // status only outside office mode
}

KV_DIRECTORY_ENGINES(UserListTest);

}  // namespace
}  // namespace manager
