// The console's user-account routes on a real kestrovasvr (SQLite) over
// loopback HTTP, with chat users logged in to the Kernel: creation,
// changes, deletion and the failure table.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/sql/sql.h"
#include "platform/crypto/crypto.h"
#include "server/comm/comm.h"
#include "tests/e2e/console_chat_env.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr auto kWait = 10s;

// A user notice (20230606) of kinds 4 and 5: order, department, name, signature.
struct UserNotice {
  uint8_t kind = 0;
  uint32_t uid = 0, did = 0;
  uint16_t order = 0;
  std::string name, signature;
};

std::optional<UserNotice> ReadUserNotice(const wire::UserSync& s) {
  const std::string& t = s.tail;
  if (t.size() < 8) return std::nullopt;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(t[i])); };
  UserNotice n;
  n.kind = s.kind;
  n.uid = s.uid;
  n.order = static_cast<uint16_t>(byte(0) | (byte(1) << 8));
  n.did = byte(2) | (byte(3) << 8) | (byte(4) << 16) | (byte(5) << 24);
  size_t nul = t.find('\0', 6);
  if (nul == std::string::npos) return std::nullopt;
  n.name = t.substr(6, nul - 6);
  size_t end = t.find('\0', nul + 1);
  if (end == std::string::npos) return std::nullopt;
  n.signature = t.substr(nul + 1, end - nul - 1);
  return n;
}

class ConsoleUsers : public ConsoleChatTest {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.ini["register"]["random_signature"] = "false";
    o.ini["default"]["default_signature"] = "新签名";
    ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
  }
  int64_t AttrVer() {
    auto ini = ParseIni(ReadFile(server_->Folder() + "/config/kestrovasvr.ini"));
    return std::stoll(ini["version"].contains("attr_ver") ? ini["version"]["attr_ver"] : "1");
  }
  static std::optional<UserNotice> NextUserNotice(KernelClient* c, uint8_t kind) {
    std::optional<UserNotice> out;
    auto s = c->WaitFor<wire::UserSync>(
        wire::kCmdUserSync,
        [&](const wire::UserSync& u) { return u.kind == kind && (out = ReadUserNotice(u)).has_value(); }, kWait);
    if (!s) out.reset();
    return out;
  }
};

TEST_F(ConsoleUsers, CreateChangeAndDelete) {
  auto watcher = NewUser("watcher"), victim = NewUser("victim");
  ASSERT_TRUE(watcher && victim);
  KernelClient* cw = Connect(*watcher);
  KernelClient* cv = Connect(*victim);
  ASSERT_TRUE(cw && cv);
  // The victim's only department link: department 3, the highest order.
  ASSERT_TRUE(db_->Exec("DELETE FROM vorn_deptuser WHERE uid = ?", {victim->Uid()}));
  ASSERT_TRUE(db_->Exec("INSERT INTO vorn_deptuser (uid, did, rorder) VALUES (?, 3, 41)", {victim->Uid()}));
  const int64_t attr = AttrVer();

  Reply r = Post("/api/user/create", json::object{{"account", "newbie"}, {"password", "pw-123"}, {"name", "新人"},
                                                 {"dept_id", 3}, {"mobile", "138"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Text("message"), "success");
  const auto uid = static_cast<uint32_t>(r.Json().at("data").at("uid").to_number<uint64_t>());
  auto added = NextUserNotice(cw, 4);
  ASSERT_TRUE(added) << cw->DecodeFaults();
  EXPECT_EQ(added->uid, uid);
  EXPECT_EQ(added->did, 3u);
  EXPECT_EQ(added->order, 42);
  EXPECT_EQ(added->name, "新人");
  EXPECT_EQ(added->signature, "新签名");
  EXPECT_EQ(AttrVer(), attr + 1);
  EXPECT_EQ(OperNewValue(208), "newbie");
  auto salt = db_->QueryRow("SELECT password, salt, mobile FROM vorn_user WHERE uid = ?", {uid});
  ASSERT_TRUE(salt);
  EXPECT_EQ(salt->Text(size_t{0}), comm::MD5(comm::MD5("pw-123") + salt->Text(size_t{1})));
  EXPECT_EQ(salt->Text(size_t{2}), "138");
  ExpectError(Post("/api/user/create", json::object{{"account", "newbie"}, {"password", "x"}}), 400,
              "account already exists");

  // A rename reaches the clients; the detail follows.
  r = Post("/api/user/update", json::object{{"uid", uid}, {"name", "老人"}, {"dept_id", 3}, {"name_color", 9}});
  EXPECT_EQ(r.Text("message"), "success") << r.body;
  auto renamed = cw->WaitFor<wire::UserSync>(
      wire::kCmdUserSync, [&](const wire::UserSync& u) { return u.kind == 1 && u.uid == uid; }, kWait);
  EXPECT_TRUE(renamed);
  r = Do("GET", fmt::format("/api/user/{}", uid));
  json::value info = r.Json().at("data");
  EXPECT_EQ(info.at("name").as_string(), "老人");
  EXPECT_EQ(info.at("mobile").as_string(), "");
  EXPECT_EQ(info.at("name_color").to_number<int64_t>(), 0);
  EXPECT_EQ(info.at("dept_id").to_number<int64_t>(), 3);

  // Deleting a connected user closes its connection with reason 5 and
  // announces it with the department it had.
  r = Post("/api/user/delete", json::object{{"uid", victim->Uid()}});
  EXPECT_EQ(r.Text("message"), "success") << r.body;
  auto offline = cv->WaitFor<wire::Offline>(wire::kCmdOffline, [](const wire::Offline&) { return true; }, kWait);
  ASSERT_TRUE(offline) << cv->DecodeFaults();
  EXPECT_EQ(offline->reason, 5);
  EXPECT_TRUE(cv->WaitClosed(kWait));
  auto removed = NextUserNotice(cw, 5);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->uid, victim->Uid());
  EXPECT_EQ(removed->did, 3u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_user WHERE uid = ?", {victim->Uid()}), 0);
  ExpectError(Post("/api/user/delete", json::object{{"uid", victim->Uid()}}), 500, "failed to delete user");

  // Disabling closes the connection too.
  r = Post("/api/user/toggle-status", json::object{{"uid", watcher->Uid()}, {"status", 0}});
  EXPECT_EQ(r.Text("message"), "success") << r.body;
  EXPECT_TRUE(cw->WaitClosed(kWait));
  json::value stats = Do("GET", "/api/user/stats").Json().at("data");
  EXPECT_EQ(stats.at("inactive_count").to_number<int64_t>(), 1);
}

TEST_F(ConsoleUsers, Permissions) {
  auto u = NewUser("perm_u");
  ASSERT_TRUE(u);
  KernelClient* c = Connect(*u);
  ASSERT_TRUE(c);
  json::value groups = Do("GET", "/api/permission/list").Json().at("data");
  ASSERT_EQ(groups.as_array().size(), 8u);
  std::string keys;
  for (const auto& g : groups.as_array()) keys += std::string(g.at("key").as_string()) + ",";
  EXPECT_EQ(keys, "login,edit,send,group,broadcast,disk,view,other,");
  EXPECT_EQ(groups.as_array()[0].at("items").as_array()[0].at("key").as_string(), "login_login");

  // Other rights leave the connection alone; a revoked login closes it.
  Reply r = Post("/api/permission/user/update",
                 json::object{{"uid", u->Uid()}, {"permissions", json::object{{"login_fromapp", 0}, {"uid", 5}}}});
  EXPECT_EQ(r.Text("message"), "权限更新成功") << r.body;
  EXPECT_TRUE(c->Heartbeat());
  json::value perms = Do("GET", fmt::format("/api/permission/user/{}", u->Uid())).Json().at("data").at("permissions");
  EXPECT_EQ(perms.at("login_fromapp").to_number<int64_t>(), 0);
  EXPECT_EQ(perms.as_object().size(), 35u);
  r = Post("/api/permission/user/batch-update",
           json::object{{"uids", json::array{u->Uid()}}, {"permissions", json::object{{"login_login", 0}}}});
  EXPECT_EQ(r.Text("message"), "批量更新权限成功") << r.body;
  auto offline = c->WaitFor<wire::Offline>(wire::kCmdOffline, [](const wire::Offline&) { return true; }, kWait);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->reason, 5);
  EXPECT_TRUE(c->WaitClosed(kWait));

  ExpectError(Post("/api/permission/user/batch-update", json::object{{"uids", json::array{u->Uid()}}}), 400,
              "请指定要更新的权限");
  ExpectError(Do("GET", "/api/permission/user/abc"), 400, "无效的用户ID");
  ExpectError(Do("GET", "/api/permission/user/999999"), 404, "用户不存在");
  ExpectError(Do("POST", "/api/permission/user/update", "{}"), 400, "用户ID不能为空");
  json::value list = Do("GET", "/api/permission/user/list?page=0&pageSize=500").Json().at("data");
  EXPECT_EQ(list.at("page").to_number<int64_t>(), 1);
  EXPECT_EQ(list.at("pageSize").to_number<int64_t>(), 20);
}

TEST_F(ConsoleUsers, RegistrationPreviews) {
  // The server's base folder is its own folder; the previews read there.
  const std::string base = server_->Folder();
  std::filesystem::remove_all(base + "/frame/photo");
  std::filesystem::create_directories(base + "/frame/photo");
  for (int i = 0; i < 30; ++i) WriteFile(base + fmt::format("/frame/photo/p{:02}.png", i), fmt::format("pic{}", i), 0644);
  WriteFile(base + "/frame/photo/big.JPG", "jpeg", 0644);
  WriteFile(base + "/frame/photo/skip.webp", "webp", 0644);
  std::filesystem::create_directories(base + "/frame/signature");
  WriteFile(base + "/frame/signature/sign.txt", "\n  一 \n二\n\n三\n四\n五\n六\n  七  \n\n", 0644);

  json::value avatars = Do("GET", "/api/register/avatar-preview").Json().at("data");
  EXPECT_EQ(avatars.at("total").to_number<int64_t>(), 31);
  const auto& previews = avatars.at("previews").as_array();
  ASSERT_EQ(previews.size(), 12u);
  // Index 0 is big.JPG (names sort "b" < "p"), index 2 is p01.png.
  EXPECT_EQ(previews[0].as_string(), "data:image/jpeg;base64," + platform::crypto::Base64Encode("jpeg"));
  EXPECT_EQ(previews[1].as_string(), "data:image/png;base64," + platform::crypto::Base64Encode("pic1"));
  json::value lines = Do("GET", "/api/register/signature-preview").Json().at("data");
  EXPECT_EQ(json::serialize(lines), R"({"total":7,"previews":["一","三","五"]})");

  Reply r = Post("/api/register/config", json::object{{"require_approval", true}});
  EXPECT_EQ(r.Text("message"), "配置已保存") << r.body;
  json::value cfg = Do("GET", "/api/register/config").Json().at("data");
  EXPECT_TRUE(cfg.at("require_approval").as_bool());
  EXPECT_EQ(Do("POST", "/api/register/config", "[").Text("message"), "Invalid request body");
  ExpectFailures({
      {"POST", "/api/register/approve", "{", 400, "无效的请求"},
      {"POST", "/api/register/approve", R"({"uids":[]})", 400, "请选择要审核的用户"},
      {"POST", "/api/register/reject", R"({"uids":null})", 400, "请选择要拒绝的用户"},
  });
  r = Post("/api/register/approve", json::object{{"uids", json::array{999999}}});
  EXPECT_EQ(r.body, "{\"data\":{\"count\":1},\"message\":\"审核通过\",\"status\":\"ok\"}\n");
  json::value pending = Do("GET", "/api/register/pending").Json().at("data");
  EXPECT_EQ(json::serialize(pending), R"({"list":[],"total":0})");
}

TEST_F(ConsoleUsers, FailureTable) {
  ExpectFailures({
      {"GET", "/api/user/abc", "", 400, "invalid user id"},
      {"GET", "/api/user/create", "", 400, "invalid user id"},
      {"GET", "/api/user/4294967297", "", 400, "invalid user id"},
      {"GET", "/api/user/999999", "", 404, "user not found"},
      {"GET", "/api/user/0/groups", "", 400, "invalid uid"},
      {"GET", "/api/user/x/disk-used", "", 400, "invalid user id"},
      {"POST", "/api/user/create", "{", 400, "invalid request"},
      {"POST", "/api/user/create", R"({"account":"a"})", 400, "account and password are required"},
      {"POST", "/api/user/update", R"({"uid":-1})", 400, "invalid request"},
      {"POST", "/api/user/update", R"({"name":"x"})", 400, "uid is required"},
      {"POST", "/api/user/update", R"({"uid":999999})", 404, "user not found"},
      {"POST", "/api/user/delete", "[]", 400, "invalid request"},
      {"POST", "/api/user/delete", "{}", 400, "uid is required"},
      {"POST", "/api/user/toggle-status", R"({"uid":1,"status":300})", 400, "invalid request"},
      {"POST", "/api/user/toggle-status", R"({"uid":999999})", 404, "user not found"},
      {"POST", "/api/user/reset-password", R"({"uid":1})", 400, "new password is required"},
      {"POST", "/api/user/reset-password", R"({"uid":999999,"new_password":"x"})", 404, "user not found"},
      {"POST", "/api/user/update-disksize", R"({"uid":999999})", 404, "user not found"},
      {"POST", "/api/user/batch-assign-dept", R"({"uids":[]})", 400, "no users selected"},
      {"POST", "/api/user/batch-toggle-status", R"({"uids":"1"})", 400, "invalid request"},
      {"POST", "/api/user/batch-delete", "{}", 400, "no users selected"},
      {"POST", "/api/user/join-groups", R"({"uid":1})", 400, "uid and gids are required"},
      {"POST", "/api/user/join-groups", R"({"uid":999999,"gids":[1]})", 404, "user not found"},
      {"POST", "/api/user/batch-join-groups", R"({"uids":[1]})", 400, "uids and gids are required"},
      {"POST", "/api/user/batch-join-groups",
       R"({"uids":[1],"gids":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,)"
       R"(31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51]})",
       400, "too many users or groups"},
      {"POST", "/api/user/batch-join-groups", R"({"uids":[999999],"gids":[1]})", 404, "user not found"},
  });

  // Batch changes count unknown uids whose rows are written.
  Reply r = Post("/api/user/batch-assign-dept", json::object{{"uids", json::array{999998, 999999}}, {"dept_id", 0}});
  EXPECT_EQ(r.body, "{\"data\":{\"count\":2},\"message\":\"success\",\"status\":\"ok\"}\n");
}

}  // namespace
}  // namespace e2e
