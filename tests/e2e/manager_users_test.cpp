// The console's user-account routes on a real kestrovasvr (SQLite) over
// loopback HTTP, with chat users logged in to the Kernel: creation,
// changes, deletion, the list and export, batch creation and import, and
// the failure table.
#include <gtest/gtest.h>

#include <ctime>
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

// Upper bound for each wait on a frame or a close. A wait returns as soon as its condition holds,
// so only a failing run should use the full ten seconds.
constexpr auto kWait = 10s;

// A user notice (20230606) of kinds 4 and 5: order, department, name, signature.
struct UserNotice {
  // The kind comes from the frame itself, not from its tail, and tells an addition (4) from a
  // removal (5).
  uint8_t kind = 0;
  uint32_t uid = 0, did = 0;
  uint16_t order = 0;
  std::string name, signature;
};

// Decodes the tail by hand: bytes 0-1 are the order, bytes 2-5 the department, both little-endian,
// then come two NUL-terminated strings. Returns nullopt when the tail is too short or a terminator
// is missing; bytes after the second NUL are ignored.
std::optional<UserNotice> ReadUserNotice(const wire::UserSync& s) {
  const std::string& t = s.tail;
  // Eight is the smallest valid tail: six bytes of numbers plus the two terminators of an empty
  // name and an empty signature.
  if (t.size() < 8) return std::nullopt;
  // The step through unsigned char matters where char is signed: a byte of 0x80 would otherwise
  // widen to 0xFFFFFF80 and spoil the higher bytes in the ORs below.
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(t[i])); };
  UserNotice n;
  n.kind = s.kind;
  n.uid = s.uid;
  // Low byte first: 0x2A 0x00 gives 42.
  n.order = static_cast<uint16_t>(byte(0) | (byte(1) << 8));
  n.did = byte(2) | (byte(3) << 8) | (byte(4) << 16) | (byte(5) << 24);
  size_t nul = t.find('\0', 6);
  if (nul == std::string::npos) return std::nullopt;
  n.name = t.substr(6, nul - 6);
  // When the name's terminator is the last byte, this search starts at the end of the string,
  // finds nothing, and the notice is rejected.
  size_t end = t.find('\0', nul + 1);
  if (end == std::string::npos) return std::nullopt;
  n.signature = t.substr(nul + 1, end - nul - 1);
  return n;
}

// Fixture for the account routes. The tests pair HTTP calls with what connected chat clients
// receive, and use the ini file and the database to confirm what was stored.
class ConsoleUsers : public ConsoleChatTest {
 protected:
  void SetUp() override {
    ServerOptions o;
    // With random signatures off, a new user gets the configured default, so the tests can compare
    // the signature in a notice with a fixed text.
    o.ini["register"]["random_signature"] = "false";
    o.ini["default"]["default_signature"] = "新签名";
    // A fatal failure inside Start would return from Start alone; the wrapper makes SetUp stop as
    // well, and gtest then skips the test body.
    ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
  }
  // Reads the version from the server's ini file on each call, so a test sees what the server has
  // written so far. A missing key counts as 1. Callers take a value before an action and compare
  // it afterwards.
  int64_t AttrVer() {
    auto ini = ParseIni(ReadFile(server_->Folder() + "/config/kestrovasvr.ini"));
    return std::stoll(ini["version"].contains("attr_ver") ? ini["version"]["attr_ver"] : "1");
  }
  // Waits for the next user notice of one kind that also decodes. The predicate does both jobs: it
  // checks the kind first, so frames of other kinds don't touch the result, then stores the
  // decoded notice. A timeout gives nullopt.
  static std::optional<UserNotice> NextUserNotice(KernelClient* c, uint8_t kind) {
    std::optional<UserNotice> out;
    auto s = c->WaitFor<wire::UserSync>(
        wire::kCmdUserSync,
        [&](const wire::UserSync& u) { return u.kind == kind && (out = ReadUserNotice(u)).has_value(); }, kWait);
    if (!s) out.reset();
    return out;
  }
};

// The steps build on each other: the watcher must stay connected to see the creation, rename and
// removal, so it is disabled last.
TEST_F(ConsoleUsers, CreateChangeAndDelete) {
  auto watcher = NewUser("watcher"), victim = NewUser("victim");
  ASSERT_TRUE(watcher && victim);
  KernelClient* cw = Connect(*watcher);
  KernelClient* cv = Connect(*victim);
  ASSERT_TRUE(cw && cv);
  // The victim's only department link: department 3, the highest order.
  ASSERT_TRUE(db_->Exec("DELETE FROM vorn_deptuser WHERE uid = ?", {victim->Uid()}));
  // The order 41 sets up the next check: the user created in department 3 must get 42. With a
  // single link left, the removal notice can name no department but 3.
  ASSERT_TRUE(db_->Exec("INSERT INTO vorn_deptuser (uid, did, rorder) VALUES (?, 3, 41)", {victim->Uid()}));
  // Read right before the creation, so the comparison below measures that one call.
  const int64_t attr = AttrVer();

  Reply r = Post("/api/user/create", json::object{{"account", "newbie"}, {"password", "pw-123"}, {"name", "新人"},
                                                 {"dept_id", 3}, {"mobile", "138"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Text("message"), "success");
  // The uid is assigned by the server; the notice, the row and the later calls are all matched
  // against it.
  const auto uid = static_cast<uint32_t>(r.Json().at("data").at("uid").to_number<uint64_t>());
  auto added = NextUserNotice(cw, 4);
  ASSERT_TRUE(added) << cw->DecodeFaults();
  EXPECT_EQ(added->uid, uid);
  EXPECT_EQ(added->did, 3u);
  // Highest order in the department plus one: 41 + 1.
  EXPECT_EQ(added->order, 42);
  EXPECT_EQ(added->name, "新人");
  EXPECT_EQ(added->signature, "新签名");
  EXPECT_EQ(AttrVer(), attr + 1);
  // For a single creation, action 208 logs the account name; batch creation and import log a
  // summary under the same number.
  EXPECT_EQ(OperNewValue(208), "newbie");
  auto salt = db_->QueryRow("SELECT password, salt, mobile FROM vorn_user WHERE uid = ?", {uid});
  ASSERT_TRUE(salt);
  // The stored form is MD5(MD5(password) + salt). The salt is read back from the row, because the
  // test can't know it beforehand.
  EXPECT_EQ(salt->Text(size_t{0}), comm::MD5(comm::MD5("pw-123") + salt->Text(size_t{1})));
  EXPECT_EQ(salt->Text(size_t{2}), "138");
  ExpectError(Post("/api/user/create", json::object{{"account", "newbie"}, {"password", "x"}}), 400,
              "account already exists");

  // A rename reaches the clients; the detail follows.
  r = Post("/api/user/update", json::object{{"uid", uid}, {"name", "老人"}, {"dept_id", 3}, {"name_color", 9}});
  EXPECT_EQ(r.Text("message"), "success") << r.body;
  // A rename arrives as kind 1, which is matched by uid alone; ReadUserNotice is meant for kinds 4
  // and 5.
  auto renamed = cw->WaitFor<wire::UserSync>(
      wire::kCmdUserSync, [&](const wire::UserSync& u) { return u.kind == 1 && u.uid == uid; }, kWait);
  EXPECT_TRUE(renamed);
  r = Do("GET", fmt::format("/api/user/{}", uid));
  json::value info = r.Json().at("data");
  EXPECT_EQ(info.at("name").as_string(), "老人");
  // The update left out the mobile, and the "138" from the creation is gone: omitted fields are
  // cleared, not kept.
  EXPECT_EQ(info.at("mobile").as_string(), "");
  // The colour 9 sent with the update isn't stored as given; it reads back as 0.
  EXPECT_EQ(info.at("name_color").to_number<int64_t>(), 0);
  EXPECT_EQ(info.at("dept_id").to_number<int64_t>(), 3);

  // Deleting a connected user closes its connection with reason 5 and
  // announces it with the department it had.
  r = Post("/api/user/delete", json::object{{"uid", victim->Uid()}});
  EXPECT_EQ(r.Text("message"), "success") << r.body;
  // The Offline frame comes before the close, so the client reads its reason first and then waits
  // for the connection to end.
  auto offline = cv->WaitFor<wire::Offline>(wire::kCmdOffline, [](const wire::Offline&) { return true; }, kWait);
  ASSERT_TRUE(offline) << cv->DecodeFaults();
  EXPECT_EQ(offline->reason, 5);
  EXPECT_TRUE(cv->WaitClosed(kWait));
  auto removed = NextUserNotice(cw, 5);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->uid, victim->Uid());
  EXPECT_EQ(removed->did, 3u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_user WHERE uid = ?", {victim->Uid()}), 0);
  // The row is already gone, so a second deletion is reported as a 500 and not as a success.
  ExpectError(Post("/api/user/delete", json::object{{"uid", victim->Uid()}}), 500, "failed to delete user");

  // Disabling closes the connection too.
  r = Post("/api/user/toggle-status", json::object{{"uid", watcher->Uid()}, {"status", 0}});
  EXPECT_EQ(r.Text("message"), "success") << r.body;
  EXPECT_TRUE(cw->WaitClosed(kWait));
  json::value stats = Do("GET", "/api/user/stats").Json().at("data");
  // The count is 1 because the watcher was just disabled; the victim was deleted and has no row
  // left to count.
  EXPECT_EQ(stats.at("inactive_count").to_number<int64_t>(), 1);
}

// Covers the permission groups, then a single update that must keep the connection, then a batch
// update that must end it. The harmless update has to come first, since nothing can be checked on
// the connection after login is revoked.
TEST_F(ConsoleUsers, Permissions) {
  auto u = NewUser("perm_u");
  ASSERT_TRUE(u);
  KernelClient* c = Connect(*u);
  ASSERT_TRUE(c);
  json::value groups = Do("GET", "/api/permission/list").Json().at("data");
  // Fatal, because the code below indexes into the array.
  ASSERT_EQ(groups.as_array().size(), 8u);
  std::string keys;
  // The keys are joined in reply order, so one comparison checks both the set and the order. Each
  // key brings its own comma, hence the trailing one in the expected text.
  for (const auto& g : groups.as_array()) keys += std::string(g.at("key").as_string()) + ",";
  EXPECT_EQ(keys, "login,edit,send,group,broadcast,disk,view,other,");
  EXPECT_EQ(groups.as_array()[0].at("items").as_array()[0].at("key").as_string(), "login_login");

  // Other rights leave the connection alone; a revoked login closes it.
  Reply r = Post("/api/permission/user/update",
                 json::object{{"uid", u->Uid()}, {"permissions", json::object{{"login_fromapp", 0}, {"uid", 5}}}});
  EXPECT_EQ(r.Text("message"), "权限更新成功") << r.body;
  // A heartbeat answered after the update shows that the connection survived it.
  EXPECT_TRUE(c->Heartbeat());
  json::value perms = Do("GET", fmt::format("/api/permission/user/{}", u->Uid())).Json().at("data").at("permissions");
  // The update also carried a uid of 5 inside the permissions object; reading under the outer uid
  // shows that the change reached this user.
  EXPECT_EQ(perms.at("login_fromapp").to_number<int64_t>(), 0);
  // The reply holds the full set of 35 rights, not just the one that was changed.
  EXPECT_EQ(perms.as_object().size(), 35u);
  r = Post("/api/permission/user/batch-update",
           json::object{{"uids", json::array{u->Uid()}}, {"permissions", json::object{{"login_login", 0}}}});
  EXPECT_EQ(r.Text("message"), "批量更新权限成功") << r.body;
  auto offline = c->WaitFor<wire::Offline>(wire::kCmdOffline, [](const wire::Offline&) { return true; }, kWait);
  ASSERT_TRUE(offline);
  // Revoking login gives the same reason code as deleting the user.
  EXPECT_EQ(offline->reason, 5);
  EXPECT_TRUE(c->WaitClosed(kWait));

  ExpectError(Post("/api/permission/user/batch-update", json::object{{"uids", json::array{u->Uid()}}}), 400,
              "请指定要更新的权限");
  ExpectError(Do("GET", "/api/permission/user/abc"), 400, "无效的用户ID");
  ExpectError(Do("GET", "/api/permission/user/999999"), 404, "用户不存在");
  ExpectError(Do("POST", "/api/permission/user/update", "{}"), 400, "用户ID不能为空");
  json::value list = Do("GET", "/api/permission/user/list?page=0&pageSize=500").Json().at("data");
  // Page 0 becomes 1, and a page size of 500 falls back to the default of 20 instead of being cut
  // to a maximum.
  EXPECT_EQ(list.at("page").to_number<int64_t>(), 1);
  EXPECT_EQ(list.at("pageSize").to_number<int64_t>(), 20);
}

TEST_F(ConsoleUsers, RegistrationPreviews) {
  // The server's base folder is its own folder; the previews read there.
  const std::string base = server_->Folder();
  // Starts from an empty folder, so the total below counts just the files written here.
  std::filesystem::remove_all(base + "/frame/photo");
  std::filesystem::create_directories(base + "/frame/photo");
  for (int i = 0; i < 30; ++i) WriteFile(base + fmt::format("/frame/photo/p{:02}.png", i), fmt::format("pic{}", i), 0644);
  // The upper-case extension checks that matching ignores case. The total of 31 is the 30 PNG
  // files plus this one; the webp file isn't counted.
  WriteFile(base + "/frame/photo/big.JPG", "jpeg", 0644);
  WriteFile(base + "/frame/photo/skip.webp", "webp", 0644);
  std::filesystem::create_directories(base + "/frame/signature");
  // Blank lines and outer spaces are there to be dropped, which leaves seven signatures.
  WriteFile(base + "/frame/signature/sign.txt", "\n  一 \n二\n\n三\n四\n五\n六\n  七  \n\n", 0644);

  json::value avatars = Do("GET", "/api/register/avatar-preview").Json().at("data");
  EXPECT_EQ(avatars.at("total").to_number<int64_t>(), 31);
  const auto& previews = avatars.at("previews").as_array();
  // Twelve previews out of 31 files are spread over the list: 31 / 12 gives a step of 2, so the
  // picks are indexes 0, 2, 4 and so on.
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
  // The count is 1 although no account with this uid was created here, so it reflects the uids
  // sent rather than users found.
  EXPECT_EQ(r.body, "{\"data\":{\"count\":1},\"message\":\"审核通过\",\"status\":\"ok\"}\n");
  json::value pending = Do("GET", "/api/register/pending").Json().at("data");
  // With nobody waiting, the list must be an empty array and not null.
  EXPECT_EQ(json::serialize(pending), R"({"list":[],"total":0})");
}

// Accounts of a list or export answer, in answer order.
std::string Accounts(const json::value& list) {
  std::string out;
  // The comma is added once there is text before it. An item without an account makes at() throw,
  // which fails the test.
  for (const auto& item : list.as_array()) out += (out.empty() ? "" : ",") + std::string(item.at("account").as_string());
  return out;
}

// Runs each query against both the list and the export, which must choose the same users in the
// same order.
TEST_F(ConsoleUsers, ListAndExport) {
  auto online = NewUser("lst_online");
  ASSERT_TRUE(online);
  ASSERT_TRUE(Connect(*online));
  // The expected orders need this uid to be above 901: the default order is by uid, and this user
  // is listed last.
  const uint32_t on = online->Uid();
  // Only the users of this test: three more, with times and colours set.
  Exec("DELETE FROM vorn_user WHERE uid <> ?", {on});
  // Last-seen times are set relative to the present, because the online filters work on age;
  // creation times hang on a fixed base, so the regFrom and regTo bounds are exact.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const int64_t t0 = 1704844800;
  // Inserts a bare user row with the account doubling as the name. Without a creation time a
  // default-built Value is bound instead of a date.
  auto add = [&](uint32_t uid, const char* account, int64_t color, std::optional<int64_t> created, int64_t seen) {
    Exec("INSERT INTO vorn_user (uid, account, name, password, salt, shows, namecolor, createtime, lastonline) "
         "VALUES (?, ?, ?, '', '', '', ?, ?, ?)",
         {uid, account, account, color,
          created ? platform::sql::Value(platform::sql::DateTime::FromUnix(*created)) : platform::sql::Value(),
          seen});
  };
  // The uid is 12 while the account holds no digits, so keyword=12 can match this row through its
  // uid; lst_a12 matches through its text. A last-seen time of 0 puts it under online=never.
  add(12, "twelve", 0, std::nullopt, 0);
  // Seen three days ago, so it falls under in7; the next row, at 40 days, falls under over30.
  add(900, "lst_a12", 4, t0, now - 3 * 86400);
  add(901, "lst_old", 0, t0 + 86400, now - 40 * 86400);
  Exec("UPDATE vorn_user SET createtime = ?, lastonline = ? WHERE uid = ?",
       {platform::sql::DateTime::FromUnix(t0 + 2 * 86400), now, on});
  // A revoked login is what status=inactive selects. Users 12 and 900 are given no rights row here
  // and still list as active.
  Exec("INSERT INTO vorn_limit (uid, login_login) VALUES (901, 0)");
  // Without a link this user belongs to deptId=-1, the filter for users in no department.
  Exec("DELETE FROM vorn_deptuser WHERE uid = ?", {on});
  Exec("INSERT INTO vorn_deptuser (uid, did, rorder) VALUES (900, 77, 1)");  // a department without a row

  // This is exactly the creation time of lst_old, which tests the edges: regFrom includes it and
  // regTo excludes it. The row without a creation time matches neither.
  const std::string first = fmt::format("regFrom={}", t0 + 86400);
  // Unusable filter values (deptId=x, nameColor=x, nameColor=9) are ignored and give the full
  // list. Sorting by createtime puts the row without a time last in both directions.
  struct Case {
    std::string query;
    std::string accounts;
  } cases[] = {
      {"", "twelve,lst_a12,lst_old,lst_online"},
      {"keyword=12", "twelve,lst_a12"},
      {"keyword=lst&sort=uid&order=desc", "lst_online,lst_old,lst_a12"},
      {"deptId=-1", "twelve,lst_old,lst_online"},
      {"deptId=77", "lst_a12"},
      {"deptId=x", "twelve,lst_a12,lst_old,lst_online"},
      {"status=inactive", "lst_old"},
      {"status=active", "twelve,lst_a12,lst_online"},
      {"online=in7", "lst_a12,lst_online"},
      {"online=over30", "lst_old"},
      {"online=never", "twelve"},
      {"nameColor=4", "lst_a12"},
      {"nameColor=9", "twelve,lst_a12,lst_old,lst_online"},
      {"nameColor=x", "twelve,lst_a12,lst_old,lst_online"},
      {first, "lst_old,lst_online"},
      {fmt::format("regTo={}", t0 + 86400), "lst_a12"},
      {"sort=createtime&order=desc", "lst_online,lst_old,lst_a12,twelve"},
      {"sort=createtime", "lst_a12,lst_old,lst_online,twelve"},
      {"keyword=lst&keyword=twelve", "lst_a12,lst_old,lst_online"},  // the first value counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = Get("/api/user/list?" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    json::value data = Data(r);
    EXPECT_EQ(Accounts(data.at("list")), c.accounts);
    // All four rows fit on the default page of 20, so the total must equal the length of the list.
    EXPECT_EQ(data.at("total").to_number<int64_t>(), static_cast<int64_t>(data.at("list").as_array().size()));
    Reply e = Get("/api/user/export?" + c.query);
    ASSERT_EQ(e.status, 200) << e.body;
    EXPECT_EQ(Accounts(Data(e)), c.accounts);
  }

  // Paging falls back to page 1 of 20; the reply shows the values used.
  struct Paging {
    const char* query;
    // A huge page number is capped so that page times size still fits in 64 bits:
    // 9223372036854775807 / 100 = 92233720368547758. A size of 101 falls back to 20, not to 100.
    int64_t page, size;
    const char* accounts;
  } pages[] = {
      {"page=0&pageSize=0", 1, 20, "twelve,lst_a12,lst_old,lst_online"},
      {"page=x&pageSize=101", 1, 20, "twelve,lst_a12,lst_old,lst_online"},
      {"page=2&pageSize=3", 2, 3, "lst_online"},
      {"page=9223372036854775807&pageSize=100", 92233720368547758, 100, ""},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.query);
    json::value data = Data(Get(std::string("/api/user/list?") + p.query));
    ASSERT_TRUE(data.is_object());
    EXPECT_EQ(Accounts(data.at("list")), p.accounts);
    EXPECT_EQ(data.at("page").to_number<int64_t>(), p.page);
    EXPECT_EQ(data.at("pageSize").to_number<int64_t>(), p.size);
    // The total counts all matches, so it stays 4 even where the page is empty.
    EXPECT_EQ(data.at("total").to_number<int64_t>(), 4);
  }

  // One row byte for byte; the connected user is online.
  Reply r = Get("/api/user/list?keyword=lst_a12");
  // The doubled braces are fmt escapes for single ones. Department 77 has no row, so its id is
  // kept and its name is empty; status is 1 because login isn't revoked.
  EXPECT_EQ(r.body, fmt::format(R"({{"data":{{"list":[{{"uid":900,"account":"lst_a12","name":"lst_a12","dept_id":77,)"
                                R"("dept_name":"","mobile":"","email":"","job":"","status":1,"name_color":4,)"
                                R"("create_time":{},"last_online":{},"last_msg":0,"online":false}}],"page":1,)"
                                R"("pageSize":20,"total":1}},"status":"ok"}})"
                                "\n",
                                t0, now - 3 * 86400));
  json::value mine = Data(Get("/api/user/export?keyword=lst_online")).as_array().at(0);
  EXPECT_TRUE(mine.at("online").as_bool());
  EXPECT_EQ(mine.at("uid").to_number<uint32_t>(), on);
  // An empty export is an empty list.
  EXPECT_EQ(Get("/api/user/export?keyword=nobody").body, "{\"data\":[],\"status\":\"ok\"}\n");
}

// One account of the range exists beforehand, so the batch has to skip it and still create the
// rest.
TEST_F(ConsoleUsers, BatchCreate) {
  auto watcher = NewUser("bc_watcher");
  ASSERT_TRUE(watcher);
  KernelClient* cw = Connect(*watcher);
  ASSERT_TRUE(cw);
  ASSERT_TRUE(Post("/api/user/create", json::object{{"account", "dev9"}, {"password", "x"}}).status == 200);
  // Takes the notice for dev9 off the stream, so the three read later belong to the batch.
  ASSERT_TRUE(NextUserNotice(cw, 4));
  const int64_t attr = AttrVer();

  Reply r = Post("/api/user/batch-create", json::object{{"prefix", "dev"}, {"start", 8}, {"end", 11},
                                                       {"password", "pw"}, {"dept_id", 3}});
  // The range 8 to 11 is inclusive and makes four names. The accounts field lists the skipped
  // ones, not those created.
  EXPECT_EQ(r.body, R"({"data":{"total":4,"success":3,"skipped":1,"accounts":["dev9"]},"message":"success",)"
                    R"("status":"ok"})"
                    "\n");
  std::vector<std::string> announced;
  for (int i = 0; i < 3; ++i) {
    auto n = NextUserNotice(cw, 4);
    ASSERT_TRUE(n) << i;
    EXPECT_EQ(n->did, 3u);
    EXPECT_EQ(n->signature, "新签名");
    announced.push_back(n->name);
  }
  // Notices follow the numbers, so dev10 comes after dev8 and not first as it would in text order.
  EXPECT_EQ(announced, (std::vector<std::string>{"dev8", "dev10", "dev11"}));
  // A short silence shows that the skipped account wasn't announced.
  EXPECT_TRUE(cw->NothingWithin(wire::kCmdUserSync, std::chrono::milliseconds(300)));
  // The version rises once for the whole batch, not once per account.
  EXPECT_EQ(AttrVer(), attr + 1);
  EXPECT_EQ(OperNewValue(208), "批量创建账号 3 个，跳过 1 个");
  auto dev10 = db_->QueryRow("SELECT password, salt FROM vorn_user WHERE account = 'dev10'");
  ASSERT_TRUE(dev10);
  EXPECT_EQ(dev10->Text(size_t{0}), comm::MD5(comm::MD5("pw") + dev10->Text(size_t{1})));

  // Each body breaks one rule at a time. The range 1 to 101 is 101 accounts, one over the limit.
  ExpectFailures({
      {"POST", "/api/user/batch-create", "[]", 400, "invalid request"},
      {"POST", "/api/user/batch-create", R"({"start":0,"end":3,"password":"p"})", 400, "invalid number range"},
      {"POST", "/api/user/batch-create", R"({"start":1,"end":-1,"password":"p"})", 400, "invalid number range"},
      {"POST", "/api/user/batch-create", R"({"start":5,"end":4,"password":"p"})", 400,
       "end must be greater than or equal to start"},
      {"POST", "/api/user/batch-create", R"({"start":1,"end":101,"password":"p"})", 400,
       "cannot create more than 100 users at once"},
      // 1..100 passes the range checks; only the password stops it here.
      {"POST", "/api/user/batch-create", R"({"start":1,"end":100})", 400, "password is required"},
  });
  // dev9 plus the three accounts of the batch.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_user WHERE account LIKE 'dev%'"), 4);
}

// Import with avatars drawn from the server's own stock pictures.
class ConsoleUserImport : public ConsoleUsers {
 protected:
  // Replaces the parent's SetUp without calling it, so the default signature isn't configured
  // here. The server is started first because the pictures go into its folder.
  void SetUp() override {
    ServerOptions o;
    o.randomAvatar = true;
    o.ini["register"]["random_signature"] = "false";
    ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
    const std::string photos = server_->Folder() + "/frame/photo";
    std::filesystem::create_directories(photos);
    for (int i = 1; i <= 136; ++i) WriteFile(photos + fmt::format("/c{:03}.png", i), "png", 0644);
  }
  // Counts the regular files in the avatar folder; a folder that doesn't exist yet counts as 0.
  // Tests compare the number before and after an import.
  size_t Avatars() {
    const std::string dir = server_->Folder() + "/public/users";
    if (!std::filesystem::exists(dir)) return 0;
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  // Builds one import row. All values are strings, and unset optional fields are sent as empty
  // strings, not left out.
  static json::object Row(const std::string& account, const std::string& name, const std::string& password,
                          const std::string& dept = "", const std::string& mobile = "", const std::string& email = "",
                          const std::string& job = "") {
    return json::object{{"account", account}, {"name", name},     {"password", password}, {"dept_name", dept},
                        {"mobile", mobile},   {"email", email},   {"job", job}};
  }
};

TEST_F(ConsoleUserImport, ImportTable) {
  auto watcher = NewUser("imp_watcher");
  ASSERT_TRUE(watcher);
  KernelClient* cw = Connect(*watcher);
  ASSERT_TRUE(cw);
  Exec("INSERT INTO vorn_dept (did, pdid, name, rorder, regswitch, disksize, permission) "
       "VALUES (60, 0, '导入部', 0, 0, 8192, '')");
  // The baselines are taken after the watcher exists, so its own row and avatar don't blur the
  // differences checked below.
  const int64_t users = Count("SELECT COUNT(*) FROM vorn_user");
  const size_t avatars = Avatars();
  const int64_t attr = AttrVer();

  // Refused whole: nothing is created, nothing is logged.
  json::array tooMany;
  // 501 rows, one over the limit.
  for (int i = 0; i < 501; ++i) tooMany.push_back(Row(fmt::format("many{}", i), "多", "pw"));
  // A null body counts as an empty list, while an object, or an account that isn't a string, is a
  // malformed request.
  ExpectFailures({
      {"POST", "/api/user/import", json::serialize(tooMany), 400, "cannot import more than 500 users at once"},
      {"POST", "/api/user/import", "{}", 400, "invalid request"},
      {"POST", "/api/user/import", R"([{"account":1}])", 400, "invalid request"},
      {"POST", "/api/user/import", "[]", 400, "no data to import"},
      {"POST", "/api/user/import", "null", 400, "no data to import"},
  });
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_user"), users);

  // In order: created, failed (no password), skipped (account exists), created despite an unknown
  // department, skipped (imp_a was created by the first row), failed (no account).
  json::array rows{Row("imp_a", "导入甲", "pw", "导入部", "138", "a@x.y", "工程师"),
                   Row("imp_b", "无密码", "", "导入部"),
                   Row("imp_watcher", "已有", "pw"),
                   Row("imp_c", "无部门", "pw", "没有这个部门"),
                   Row("imp_a", "第二次", "pw"),
                   Row("", "无账号", "pw")};
  Reply r = Post("/api/user/import", rows);
  // Only failed rows appear in errors, as account and reason; the last one starts with the colon
  // because its account is empty. Skipped rows are merely counted.
  EXPECT_EQ(r.body, R"({"data":{"total":6,"success":2,"skipped":2,"failed":2,)"
                    R"("errors":["imp_b: 账号和密码不能为空",": 账号和密码不能为空"]},"message":"success","status":"ok"})"
                    "\n");
  // Declarators in one declaration run left to right, so a takes the first notice and c the
  // second, matching the row order.
  auto a = NextUserNotice(cw, 4), c = NextUserNotice(cw, 4);
  ASSERT_TRUE(a && c);
  EXPECT_EQ(a->name, "导入甲");
  EXPECT_EQ(a->did, 60u);
  EXPECT_EQ(c->name, "无部门");
  // An unknown department doesn't refuse the row: the user is created with department 0 and order
  // 0, and no link is stored.
  EXPECT_EQ(c->did, 0u);
  EXPECT_EQ(c->order, 0);
  EXPECT_TRUE(cw->NothingWithin(wire::kCmdUserSync, std::chrono::milliseconds(300)));
  EXPECT_EQ(AttrVer(), attr + 1);
  EXPECT_EQ(OperNewValue(208), "CSV 导入账号：成功 2，跳过 2，失败 2");
  // One log row covers the whole import; the refused requests above added none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_operlog WHERE action = 208"), 1);

  // Two users, each with rights, avatar and (for imp_a) its department link;
  // the refused rows left nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_user"), users + 2);
  EXPECT_EQ(Avatars(), avatars + 2);
  for (uint32_t uid : {a->uid, c->uid}) {
    EXPECT_TRUE(std::filesystem::exists(server_->Folder() + fmt::format("/public/users/{}.png", uid))) << uid;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_limit WHERE uid = ?", {uid}), 1);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_deptuser WHERE uid = ? AND did = 60", {a->uid}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_deptuser WHERE uid = ?", {c->uid}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vorn_user WHERE account IN ('imp_b', '') OR name = '无账号'"), 0);
  auto stored = db_->QueryRow("SELECT mobile, email, job FROM vorn_user WHERE uid = ?", {a->uid});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Text(size_t{0}) + "|" + stored->Text(size_t{1}) + "|" + stored->Text(size_t{2}),
            "138|a@x.y|工程师");
}

// Values that a CSV file must carry unharmed go out through the export and
// come back through the import (with a password), field for field.
TEST_F(ConsoleUserImport, ExportDeleteImportRoundTrip) {
  // The name holds a comma and quotes itself, so the department lookup is tested along with the
  // user fields.
  const std::string dept = "研发部, \"核心\"组";
  // The department must exist before the import, which finds it by name; otherwise the users would
  // end up in department 0.
  Exec("INSERT INTO vorn_dept (did, pdid, name, rorder, regswitch, disksize, permission) VALUES (61, 0, ?, 0, 0, "
       "8192, '')",
       {dept});
  json::array rows{
      Row("rt_comma", "Smith, John", "pw", dept, "+86,138", "a,b@x.y", "经理, 销售"),
      Row("rt_quote", "say \"hi\"", "pw", dept, "\"1\"", "q\"@x.y", "\"\""),
      Row("rt_lf", "two\nlines", "pw", dept, "1\n2", "l@x.y", "first\nsecond"),
      Row("rt_crlf", "two\r\nlines", "pw", dept, "1\r\n2", "c@x.y", "first\r\nsecond"),
      Row("rt_markup", "<b>&amp;</b>", "pw", dept, "<>&", "<m>@x.y", "R&D <lead>"),
      Row("rt_emoji", "😀👍🏽", "pw", dept, "😀", "e@x.y", "🚀 工程师"),
      Row("rt_chinese", "张三丰", "pw", dept, "一三八", "张@例子.中国", "高级工程师"),
  };
  Reply r = Post("/api/user/import", rows);
  ASSERT_EQ(Data(r).at("success").to_number<int64_t>(), 7) << r.body;

  // Exports the test's users reduced to the fields that must survive. The uid and times are left
  // out because they may change on re-import; dept_id stays in to show that the name led back to
  // the same department.
  auto exported = [&] {
    json::array out;
    // Held in a named value so that the array outlives the loop header.
    const json::value list = Data(Get("/api/user/export?keyword=rt_"));
    for (const auto& item : list.as_array()) {
      json::object o;
      for (const char* k : {"account", "name", "dept_name", "mobile", "email", "job"}) o[k] = item.at(k);
      o["dept_id"] = item.at("dept_id");
      out.push_back(std::move(o));
    }
    return out;
  };
  json::array first = exported();
  ASSERT_EQ(first.size(), 7u);
  // Spot checks against the original text. Comparing the two exports alone would miss a value
  // damaged in the same way both times.
  EXPECT_EQ(first[2].at("name").as_string(), "two\nlines");
  EXPECT_EQ(first[0].at("dept_name").as_string(), dept);

  // The reduced rows carry no uid, so the ids for the deletion come from a separate export.
  json::array uids;
  const json::value before = Data(Get("/api/user/export?keyword=rt_"));
  for (const auto& item : before.as_array()) uids.push_back(item.at("uid"));
  r = Post("/api/user/batch-delete", json::object{{"uids", uids}});
  EXPECT_EQ(Data(r).at("count").to_number<int64_t>(), 7) << r.body;
  // The accounts must be gone before the second import, which would otherwise skip them as
  // existing.
  EXPECT_EQ(Data(Get("/api/user/export?keyword=rt_")).as_array().size(), 0u);

  json::array again;
  for (const auto& item : first) {
    json::object row = item.as_object();
    // Import rows name their department by dept_name, so the id is removed before sending.
    row.erase("dept_id");
    // The rows taken from the export carry no password, and the import fails a row without one.
    row["password"] = "pw2";
    again.push_back(std::move(row));
  }
  r = Post("/api/user/import", again);
  ASSERT_EQ(Data(r).at("success").to_number<int64_t>(), 7) << r.body;
  json::array second = exported();
  ASSERT_EQ(second.size(), first.size());
  // Both sides add their keys in the same order, so equal content gives equal text; the index
  // names the row that differs.
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(json::serialize(second[i]), json::serialize(first[i])) << i;
}

// Requests to the account routes that must be refused, each with its status and message. Malformed
// or incomplete input gives 400, and a well-formed request for an unknown user gives 404.
TEST_F(ConsoleUsers, FailureTable) {
  // 4294967297 is 2^32 + 1 and would become uid 1 if cut to 32 bits, so it must be refused. A GET
  // on /create is read as a user id and fails as one.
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
  // Both uids are counted although neither user exists.
  EXPECT_EQ(r.body, "{\"data\":{\"count\":2},\"message\":\"success\",\"status\":\"ok\"}\n");
}

}  // namespace
}  // namespace e2e
