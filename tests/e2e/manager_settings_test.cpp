// The console's settings pages, maintenance mode, module restarts and server
// restarts, on a real kestrovasvr over loopback HTTP.
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <regex>

#include "platform/sql/sql.h"
#include "server/kernel/ptl/ptl_imp_cmd.h"
#include "server/kernel/ptl/ptl_imp_login.h"
#include "tests/e2e/console_test_util.h"

namespace {

using namespace std::chrono_literals;
using e2e::ConsoleServer;
using e2e::Reply;
using Ini = std::map<std::string, std::map<std::string, std::string>>;

// One key expected in the configuration file. The value is held as text, so numbers and booleans
// are compared in their written form, such as "0" or "true".
struct Entry {
  std::string section, key, value;
};

// Checks only the entries listed; other keys in the file may hold anything. An absent section or
// key yields "<missing>", so an entry expecting "" passes only when the key is really there and
// empty. Mismatches are reported without ending the loop, so one run shows them all.
void ExpectEntries(const Ini& ini, const std::vector<Entry>& entries) {
  for (const auto& e : entries) {
    auto s = ini.find(e.section);
    std::string got = "<missing>";
    if (s != ini.end()) {
      if (auto k = s->second.find(e.key); k != s->second.end()) got = k->second;
    }
    EXPECT_EQ(got, e.value) << "[" << e.section << "] " << e.key;
  }
}

// The default page's rights map: every right on but linux_pc_only, with
// the changes given, and both speeds.
std::string RightsJSON(const std::map<std::string, int>& changes, int up, int down) {
  static const char* kRights[] = {
      "login_login",   "login_fromnat",  "login_fromapp",    "login_hide",  "login_multiple",  "edit_name",
      "edit_show",     "edit_info",      "edit_pswd",        "edit_avatar", "send_msg",        "send_file",
      "send_photo",    "send_flash",     "send_call",        "send_p2p",    "group_new",       "group_msg",
      "group_file",    "pub_bd_dept",    "pub_bd_all",       "disk_all_up", "disk_all_down",   "disk_all_update",
      "disk_dept_up",  "disk_dept_down", "disk_dept_update", "disk_user",   "disk_user_share", "view_hide_login",
      "view_net_addr", "view_purview",   "linux_pc_only"};
  // The map sorts the keys, so the text comes out in alphabetical order whatever the order of
  // kRights. Callers compare it byte for byte with a reply, which makes that order part of the
  // expectation: disk_all_down comes first, and download_speed lands between the disk and edit
  // rights.
  std::map<std::string, int> m;
  for (const char* k : kRights) m[k] = std::string_view(k) == "linux_pc_only" ? 0 : 1;
  for (const auto& [k, v] : changes) m[k] = v;
  // Set after the changes, so the two arguments win over a speed passed in the changes.
  m["upload_speed"] = up;
  m["download_speed"] = down;
  std::string out = "{";
  // While out is still "{" its size is 1 and no comma is added; every later pair is preceded by
  // one.
  for (const auto& [k, v] : m) out += fmt::format("{}\"{}\":{}", out.size() > 1 ? "," : "", k, v);
  return out + "}";
}

// Every page read on a file without its keys, then stored by the save of
// another page; each page's save written to the file; the refusals.
TEST(ConsoleSettings, TwelvePages) {
  ConsoleServer srv;
  // The password is in the file before the server starts, because three later steps build on it:
  // the database page must answer "" for it, a save with an empty password must keep it, and a
  // save with "n3w" must replace it.
  srv.WriteConfig("\n[database]\npassword = dbsecret\n");
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  const std::string token = srv.Login();
  const auto& p = srv.ports;

  // Reads give the services' defaults and store them.
  struct Page {
    std::string name, data;
  };
  // Expected replies in exact text, so key order counts as well as values. The ports come from
  // srv.ports because they belong to this run. In the fmt::format strings a doubled brace stands
  // for a single one in the output.
  const Page pages[] = {
      {"server", fmt::format(R"({{"organization":"Kestrova","login_port":{},"kernel_port":{},"storage_port":{}}})",
                             p.login, p.kernel, p.storage)},
      {"database", R"({"type":"sqlite","db_name":"kestrova_office","data_dir":"","host":"","port":0,"user":"",)"
                   R"("password":"","max_open_conns":100,"max_idle_conns":10,"conn_timeout":0})"},
      {"mode", R"({"run_mode":0,"auto_friend":false,"auto_friends":"","forbid_auto_add_friend":false})"},
      {"feature", R"({"group":true,"cloud":true,"broadcast":true,"group_manager":true,"flash_screen":true,)"
                  R"("read_state":true,"delete_both":false,"edit_msg":false,"group_delete_manager_only":false,)"
                  R"("mention_all_manager_only":false,"office_tools":true})"},
      {"message", R"({"revoke_seconds":120,"transfer_max_size_mb":0,"new_member_history":100})"},
      {"ai", R"({"api":""})"},
      {"emoji", R"({"sticker_url":""})"},
      {"cloud", R"({"public_cloud_size_mb":0})"},
      {"default", R"({"default_signature":"","new_user_limit":)" + RightsJSON({}, 0, 0) + "}"},
      {"client", R"({"force_upgrade":false,"pc_version":"","android_version":"","ios_version":""})"},
      {"remote", fmt::format(R"({{"repeater_port":{}}})", p.repeater)},
      {"tarnwick", fmt::format(R"({{"port":{},"admin_uid":0,"site_title":"Tarnwick","site_desc":"知识分享平台",)"
                               R"("site_url":""}})",
                               p.tarnwick)},
  };
  // All the reads come before the first save. They are what puts the defaults in place that the
  // save of the ai page then writes out.
  for (const auto& page : pages) {
    SCOPED_TRACE(page.name);
    Reply r = srv.Get("/api/setting/" + page.name, token);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"data":)" + page.data + R"(,"status":"ok"})" + "\n");
  }
  EXPECT_EQ(srv.Post("/api/setting/ai", R"({"api":"https://ai.example/v1"})", token).body, "{\"status\":\"ok\"}\n");
  // Several keys are stored under another section or name than their page suggests:
  // new_member_history of the message page goes to [group], sticker_url of the emoji page to
  // [version], and db_name of the database page to db_office. The password from the starting file
  // has to survive this save of an unrelated page.
  ExpectEntries(e2e::ParseIni(srv.Ini()), {{"ai", "api", "https://ai.example/v1"},
                                           {"runtime", "organization", "Kestrova"},
                                           {"database", "db_office", "kestrova_office"},
                                           {"database", "max_open_conns", "100"},
                                           {"database", "password", "dbsecret"},
                                           {"feature", "group", "true"},
                                           {"feature", "office_tools", "true"},
                                           {"feature", "edit_msg", "false"},
                                           {"message", "revoke_seconds", "120"},
                                           {"group", "new_member_history", "100"},
                                           {"version", "sticker_url", ""},
                                           {"default", "new_user_upload_speed", "0"},
                                           {"client", "force_upgrade", "false"},
                                           {"tarnwick", "site_title", "Tarnwick"},
                                           {"tarnwick", "site_desc", "知识分享平台"}});

  // Saves: each page's keys as sent, zero for what the body lacks, the
  // optional ones only when sent.
  struct Save {
    std::string page, body;
    std::vector<Entry> entries;
  };
  // The forum serves on the port the save gives it: a free one.
  const std::string forumPort = std::to_string(e2e::FreeTcpPort());
  // The order matters, since each save works on the file left by the one before. The first
  // database save sends "renamed" and an empty password, and neither changes the file; the next
  // one changes the password but empties host, which it lacks. new_member_history is held to
  // 0..1000: 5000 is stored as 1000 and -3 as 0. A feature save without office_tools leaves it
  // alone, while a missing broadcast becomes false. The mode page is last because run_mode 1
  // changes the database name that the checks below read.
  const Save saves[] = {
      {"server",
       R"({"organization":"Acme"})",
       {{"runtime", "organization", "Acme"},
        {"server", "login_port", "0"},
        {"server", "kernel_port", "0"},
        {"server", "storage_port", "0"}}},
      {"database",
       R"({"type":"sqlite","db_name":"renamed","data_dir":"d","host":"h","port":5,"user":"u","password":"",)"
       R"("max_open_conns":7,"max_idle_conns":3,"conn_timeout":9})",
       {{"database", "type", "sqlite"},
        {"database", "db_office", "kestrova_office"},
        {"database", "data_dir", "d"},
        {"database", "host", "h"},
        {"database", "port", "5"},
        {"database", "user", "u"},
        {"database", "password", "dbsecret"},
        {"database", "max_open_conns", "7"},
        {"database", "max_idle_conns", "3"},
        {"database", "conn_timeout", "9"}}},
      {"database",
       R"({"type":"sqlite","password":"n3w"})",
       {{"database", "password", "n3w"}, {"database", "host", ""}}},
      {"feature",
       R"({"group":false,"cloud":false,"edit_msg":true})",
       {{"feature", "group", "false"},
        {"feature", "cloud", "false"},
        {"feature", "broadcast", "false"},
        {"feature", "edit_msg", "true"},
        {"feature", "office_tools", "true"}}},
      {"feature", R"({"office_tools":false})", {{"feature", "office_tools", "false"}}},
      {"message",
       R"({"revoke_seconds":60,"transfer_max_size_mb":5,"new_member_history":5000})",
       {{"message", "revoke_seconds", "60"},
        {"message", "transfer_max_size_mb", "5"},
        {"group", "new_member_history", "1000"}}},
      {"message",
       R"({"new_member_history":-3})",
       {{"group", "new_member_history", "0"}, {"message", "revoke_seconds", "0"}}},
      {"message",
       R"({"revoke_seconds":30})",
       {{"group", "new_member_history", "0"}, {"message", "revoke_seconds", "30"}}},
      {"emoji",
       R"({"sticker_url":"https://stickers.example/"})",
       {{"version", "sticker_url", "https://stickers.example/"}}},
      {"cloud", R"({"public_cloud_size_mb":4096})", {{"cloud", "public_cloud_size_mb", "4096"}}},
      {"default",
       R"({"default_signature":"hello","new_user_limit":{"send_file":0,"linux_pc_only":1,"upload_speed":-5,)"
       R"("login_login":0,"send_msg":1,"bogus":0}})",
       {{"default", "default_signature", "hello"},
        {"default", "new_user_limit_off", "send_file"},
        {"default", "new_user_limit_on", "linux_pc_only"},
        {"default", "new_user_upload_speed", "0"},
        {"default", "new_user_download_speed", "0"}}},
      {"default",
       R"({"default_signature":"again"})",
       {{"default", "default_signature", "again"},
        {"default", "new_user_limit_off", "send_file"},
        {"default", "new_user_limit_on", "linux_pc_only"}}},
      {"client",
       R"({"force_upgrade":true,"pc_version":"13.3.4","android_version":"13.1","ios_version":"13.2"})",
       {{"client", "force_upgrade", "true"}, {"client", "pc_version", "13.3.4"}, {"client", "ios_version", "13.2"}}},
      {"remote", R"({"repeater_port":7001})", {{"server", "repeater_port", "7001"}}},
      {"tarnwick",
       R"({"port":)" + forumPort + R"(,"admin_uid":1001,"site_title":"Help","site_desc":"Docs","site_url":"https://h.example"})",
       {{"server", "tarnwick_port", forumPort},
        {"tarnwick", "admin_uid", "1001"},
        {"tarnwick", "site_title", "Help"},
        {"tarnwick", "site_desc", "Docs"},
        {"tarnwick", "site_url", "https://h.example"}}},
      {"mode",
       R"({"run_mode":1,"auto_friend":true,"auto_friends":"1001,1002","forbid_auto_add_friend":true})",
       {{"runtime", "run_mode", "1"},
        {"register", "auto_friend", "true"},
        {"register", "auto_friends", "1001,1002"},
        {"register", "forbid_auto_add_friend", "true"}}},
  };
  // For the first default save, only rights that differ from the standard template reach the
  // lists: send_file goes to the off list and linux_pc_only to the on list. send_msg sent as 1 is
  // already standard, login_login stays on although sent as 0, the unknown name bogus is dropped,
  // and the upload speed of -5 becomes 0. The second default save has no new_user_limit and so
  // keeps both lists.
  for (const auto& s : saves) {
    SCOPED_TRACE(s.page + " " + s.body);
    Reply r = srv.Post("/api/setting/" + s.page, s.body, token);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
    // The file is parsed as soon as the reply is in, so a save has to be on disk before the server
    // answers "ok".
    ExpectEntries(e2e::ParseIni(srv.Ini()), s.entries);
  }
  // Exactly 0600: the file holds the database password, so neither group nor others may have any
  // access after it has been rewritten.
  EXPECT_EQ(std::filesystem::status(srv.dir / "config/kestrovasvr.ini").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Reads after the saves: the rights template from the lists, the stored
  // database password never shown, the database name of the run mode now set.
  EXPECT_EQ(srv.Get("/api/setting/default", token).body,
            R"({"data":{"default_signature":"again","new_user_limit":)" +
                RightsJSON({{"send_file", 0}, {"linux_pc_only", 1}}, 0, 0) + R"(},"status":"ok"})" + "\n");
  // At this point the file holds the password "n3w", yet the page must still answer with an empty
  // one.
  Reply db = srv.Get("/api/setting/database", token);
  EXPECT_EQ(db.Json().at("data").at("password"), "");
  EXPECT_EQ(db.Json().at("data").at("db_name"), "kestrova_market");
  // A stored 0 must come back as 0. Only a missing key gives the default of 100 seen in the first
  // reads.
  EXPECT_EQ(srv.Get("/api/setting/message", token).Json().at("data").at("new_member_history"), 0);
  ASSERT_EQ(srv.Post("/api/setting/default",
                     R"({"new_user_limit":{"group_new":0,"view_purview":0,"download_speed":30}})", token)
                .status,
            200);
  // A new_user_limit that is sent replaces both lists instead of adding to them: send_file leaves
  // the off list, and linux_pc_only, not sent this time, leaves the on list empty. The signature
  // is emptied because the body lacks it.
  ExpectEntries(e2e::ParseIni(srv.Ini()), {{"default", "new_user_limit_off", "group_new,view_purview"},
                                           {"default", "new_user_limit_on", ""},
                                           {"default", "new_user_download_speed", "30"},
                                           {"default", "default_signature", ""}});

  // Bodies that do not decode into the page change nothing.
  const std::string before = srv.Ini();
  // Each body fails in its own way: text for a number, a fraction for an integer, text for a
  // boolean, a boolean for an integer, text inside the nested rights, no JSON at all, and an empty
  // body. Numbers in quotes are therefore not converted.
  const std::pair<std::string, std::string> refused[] = {
      {"tarnwick", R"({"port":"6816"})"},
      {"message", R"({"revoke_seconds":1.5})"},
      {"feature", R"({"group":"true"})"},
      {"mode", R"({"run_mode":true})"},
      {"default", R"({"new_user_limit":{"send_file":"0"}})"},
      {"server", "not json"},
      {"client", ""},
  };
  for (const auto& [page, body] : refused) {
    SCOPED_TRACE(page + " " + body);
    Reply r = srv.Post("/api/setting/" + page, body, token);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"message\":\"参数错误\",\"status\":\"error\"}\n");
  }
  // One comparison of the whole text after the loop covers all the refused bodies; a single key
  // changed by any of them would show here.
  EXPECT_EQ(srv.Ini(), before);
  EXPECT_EQ(srv.Post("/api/setting/ai", R"({"api":""})").status, 401);
  EXPECT_EQ(srv.Stop(), 0);
}

// Chat accounts with these uids in the running server's database: the Kernel
// binds connections of existing accounts only.
void AddChatUsers(const ConsoleServer& srv, const std::vector<uint32_t>& uids) {
  // Opens a second connection to the SQLite file while the server has it in use, so it has to run
  // after Start(). The file name is the one of run mode 0. The ASSERT ends only this function,
  // which is why the caller wraps the call in ASSERT_NO_FATAL_FAILURE.
  platform::sql::ConnParams p;
  p.engine = platform::sql::Engine::SQLite;
  p.path = srv.dir / "imdata/kestrova_office.db";
  auto h = platform::sql::Handle::Open(p);
  ASSERT_TRUE(h) << h.error().Text();
  for (uint32_t uid : uids) {
    auto r = (*h)->Exec("INSERT INTO vorn_user (uid, account, name) VALUES (?, ?, ?)",
                        {uid, "user" + std::to_string(uid), "user" + std::to_string(uid)});
    // EXPECT and not ASSERT: a failed insert must not leave the function before the handle is
    // closed.
    EXPECT_TRUE(r) << r.error().Text();
  }
  (*h)->Close();
}

// A Kernel connection logged in as uid over real TCP.
class KernelClient {
 public:
  // Logs in within the constructor and reports the result only through LoggedIn(). A failed
  // connection, a short write and an unexpected answer all leave loggedIn_ false.
  KernelClient(int port, uint32_t uid) {
    fd_ = e2e::ConnectLoopback(port);
    if (fd_ < 0) return;
    kernel::ptl::PtlLoginFast req;
    req.Code = 7;
    req.Kind = 1;
    req.UID = uid;
    req.State = 1;
    auto frame = req.Pack();
    if (::write(fd_, frame->data(), frame->size()) != static_cast<ssize_t>(frame->size())) return;
    // The answer's header: length, watermark, command.
    uint8_t head[10];
    // The command is the last four bytes of the header, lowest byte first: 34 12 00 00 (hex) reads
    // as 0x1234. The cast keeps the top byte's shift unsigned and makes the whole value unsigned
    // for the comparison. Only the header is read here; what follows it stays in the socket until
    // Closed() discards it.
    loggedIn_ = ReadExact(head, sizeof head) &&
                (head[6] | head[7] << 8 | head[8] << 16 | uint32_t(head[9]) << 24) == kernel::ptl::kCmdLoginFast;
  }
  ~KernelClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool LoggedIn() const { return loggedIn_; }
  // True when the server closes the connection within 5 s.
  bool Closed() {
    // Data still arriving is read and thrown away until the stream ends. An error other than an
    // interrupted call or the time-out, such as a connection reset, also counts as closed. The
    // time-out applies to each read, so a server that keeps sending can stretch the wait beyond 5
    // s. Without a connection the read fails on descriptor -1 and the result is true as well, so
    // callers check LoggedIn() first.
    uint8_t buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;  // the 5 s receive time-out
      if (n <= 0) return true;
    }
  }

 private:
  // TCP may deliver the bytes in pieces, so it reads on until n have arrived. End of stream, an
  // error or the time-out before that gives false, with p perhaps partly filled.
  bool ReadExact(uint8_t* p, size_t n) {
    for (size_t got = 0; got < n;) {
      ssize_t r = ::read(fd_, p + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  // -1 stands for no connection, and the destructor then has nothing to close.
  int fd_ = -1;
  bool loggedIn_ = false;
};

TEST(ConsoleSwitches, MaintenanceAndModuleRestart) {
  ConsoleServer srv;
  // Port 0 leaves the repeater without a configured port, which the restart case for Repeater
  // below depends on.
  srv.ports.repeater = 0;
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  const std::string token = srv.Login();
  const std::string password = srv.InitialPassword();
  // The switch asks for the administrator's password in the body in addition to the session token,
  // so each call that should succeed carries both.
  auto toggle = [&](const std::string& body) { return srv.Post("/api/server/maintenance_toggle", body, token); };
  // One account for each of the later connections: 1001 and 1002 for the two times maintenance is
  // switched on, 1003 for the check after the Kernel restart.
  ASSERT_NO_FATAL_FAILURE(AddChatUsers(srv, {1001, 1002, 1003}));

  EXPECT_EQ(srv.Get("/api/server/maintenance_status", token).body,
            "{\"data\":{\"enabled\":false,\"since\":0},\"status\":\"ok\"}\n");
  EXPECT_EQ(srv.Get("/api/server/maintenance_status").status, 401);
  // A malformed body and an empty password answer 400, but a wrong password answers 200 with
  // "status":"error". A caller has to look at the body and not only at the HTTP status.
  const std::tuple<std::string, int, std::string> refused[] = {
      {"", 400, "{\"message\":\"参数无效\",\"status\":\"error\"}\n"},
      {R"({"password":1})", 400, "{\"message\":\"参数无效\",\"status\":\"error\"}\n"},
      {R"({"password":"","enable":true})", 400, "{\"message\":\"请输入管理密码\",\"status\":\"error\"}\n"},
      {R"({"password":"wrong","enable":true})", 200, "{\"message\":\"密码错误\",\"status\":\"error\"}\n"},
  };
  for (const auto& [body, status, reply] : refused) {
    Reply r = toggle(body);
    EXPECT_EQ(r.status, status) << body;
    EXPECT_EQ(r.body, reply) << body;
  }

  // On: the time it began, and every Kernel client disconnected.
  KernelClient client(srv.ports.kernel, 1001);
  ASSERT_TRUE(client.LoggedIn());
  // Clock readings on both sides of the request bracket the start time in whole seconds, so the
  // check does not depend on how long the request takes.
  int64_t before = std::time(nullptr);
  Reply on = toggle(R"({"password":")" + password + R"(","enable":true})");
  int64_t after = std::time(nullptr);
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.Json().at("data").at("enabled"), true);
  int64_t since = on.Json().at("data").at("since").as_int64();
  EXPECT_GE(since, before);
  EXPECT_LE(since, after);
  EXPECT_TRUE(client.Closed());
  EXPECT_EQ(srv.Get("/api/server/maintenance_status", token).Json().at("data"), on.Json().at("data"));
  // On again starts it again; a body without "enable" switches it off.
  std::this_thread::sleep_for(1100ms);
  KernelClient second(srv.ports.kernel, 1002);
  Reply again = toggle(R"({"password":")" + password + R"(","enable":true})");
  EXPECT_GT(again.Json().at("data").at("since").as_int64(), since);
  // Maintenance is already on when this client connects, so it may be turned away at login. The
  // test accepts that, and asks for a disconnect only if the login went through.
  if (second.LoggedIn()) EXPECT_TRUE(second.Closed());
  EXPECT_EQ(toggle(R"({"password":")" + password + "\"}").body,
            "{\"data\":{\"enabled\":false,\"since\":0},\"status\":\"ok\"}\n");
  // Switching off when it is already off is accepted and reports the same state.
  EXPECT_EQ(toggle(R"({"password":")" + password + R"(","enable":false})").Json().at("data").at("enabled"), false);
  std::string err = srv.Stderr();
  EXPECT_NE(err.find("[Maintenance] INFO: Maintenance mode ENABLED - all client services blocked"), std::string::npos);
  EXPECT_NE(err.find("[Maintenance] INFO: Maintenance mode DISABLED - services resumed"), std::string::npos);

  // Module restart: the names it accepts, and what the module registry answers.
  auto restart = [&](const std::string& body, const std::string& t) {
    return srv.Post("/api/module/restart", body, t);
  };
  const std::string names = "（支持: Login / Kernel / Storage / Tarnwick / Repeater）";
  // Names are matched with their exact case, so "login" is refused, and so is Manager, which is
  // not in the supported list. A body without a name is treated as an empty name, while an empty
  // body is a format error.
  const std::tuple<std::string, int, std::string> cases[] = {
      {R"({"name":"login"})", 400, "无效的模块名称: login" + names},
      {R"({"name":"Manager"})", 400, "无效的模块名称: Manager" + names},
      {R"({})", 400, "无效的模块名称: " + names},
      {"", 400, "请求格式错误: EOF"},
      {R"({"name":7})", 400, "请求格式错误: json: cannot unmarshal number into field name of type string"},
      // the forum restarts on its port; the repeater's port is 0
      {R"({"name":"Tarnwick"})", 200, "Tarnwick 模块已成功重启"},
      {R"({"name":"Repeater"})", 500, "重启失败: 模块 Repeater 端口未配置（为 0），无法重启"},
  };
  for (const auto& [body, status, message] : cases) {
    SCOPED_TRACE(body);
    Reply r = restart(body, token);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.Text("message"), message);
  }
  EXPECT_EQ(restart(R"({"name":"Kernel"})", "").status, 401);

  // Two restarts of the Kernel at once: one runs, the other is refused.
  auto a = std::async(std::launch::async, [&] { return restart(R"({"name":"Kernel"})", token); });
  auto b = std::async(std::launch::async, [&] { return restart(R"({"name":"Kernel"})", token); });
  // Either request may win, so the two messages are compared as a multiset, without regard to
  // order.
  std::multiset<std::string> got = {a.get().Text("message"), b.get().Text("message")};
  EXPECT_EQ(got, (std::multiset<std::string>{"Kernel 模块已成功重启", "重启失败: 模块 Kernel 正在重启中，请稍后再试"}));
  // The reply does not wait for the new listener.
  bool back = false;
  // Each try is a fresh connection that the temporary object closes again at the end of the
  // statement. The pauses add up to at most 5 s.
  for (int i = 0; i < 100 && !back; ++i) {
    back = KernelClient(srv.ports.kernel, 1003).LoggedIn();
    if (!back) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(back);
  // Read again, because the text fetched earlier predates the module restarts.
  err = srv.Stderr();
  EXPECT_NE(err.find("[Module] INFO: 管理员触发热重启: Kernel"), std::string::npos) << err;
  EXPECT_NE(err.find("[Module] ERROR: 热重启失败: Repeater - 模块 Repeater 端口未配置（为 0），无法重启"),
            std::string::npos);
  EXPECT_EQ(srv.Stop(), 0);
}

// The manager.log line: local date and time, level and module in brackets.
const std::regex kLogLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(INFO|ERROR)\] \[restart\] .*)");

// Returns only lines that end in a newline: "a\nb" gives just "a". A line that is still being
// written is thus not counted when a test polls the log.
std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  for (std::size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(text.substr(pos, nl - pos));
  }
  return lines;
}

// Under the service manager the restart writes a private script and runs it
// with bash; the script asks systemctl (a stand-in here) to restart the
// service and removes itself.
TEST(ConsoleRestart, ManagedRunRunsTheRestartScript) {
  ConsoleServer srv;
  const std::string bin = srv.dir / "fakebin", seen = srv.dir / "seen";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(seen);
  e2e::WriteFile(bin + "/systemctl",
                 "#!/bin/sh\n"
                 "script=$(tr '\\000' '\\n' < /proc/$PPID/cmdline | sed -n 2p)\n"
                 "cp \"$script\" " +
                     seen +
                     "/script\n"
                     "stat -c %a \"$script\" > " +
                     seen +
                     "/mode\n"
                     "echo \"$script\" > " +
                     seen +
                     "/path\n"
                     "echo \"$@\" > " +
                     seen + "/args.tmp && mv " + seen + "/args.tmp " + seen + "/args\n",
                 0755);
  srv.env["PATH"] = bin + ":" + std::getenv("PATH");
  srv.env["KESTROVA_TEST_SEAMS"] = "managed";
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  const std::string token = srv.Login();
  EXPECT_EQ(srv.Post("/api/server/restart", "").status, 401);
  EXPECT_EQ(srv.Post("/api/server/restart", "", token).body, "{\"message\":\"服务器即将重启\",\"status\":\"ok\"}\n");

  // Waits up to about 10 s. The script itself sleeps for one second before it calls systemctl.
  for (int i = 0; i < 1000 && !std::filesystem::exists(seen + "/args"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(seen + "/args")) << srv.Stderr();
  EXPECT_EQ(e2e::ReadFile(seen + "/args"), "restart kestrovasvr\n");
  EXPECT_EQ(e2e::ReadFile(seen + "/script"), "#!/bin/bash\nsleep 1\nsystemctl restart kestrovasvr\nrm -f $0\n");
  EXPECT_EQ(e2e::ReadFile(seen + "/mode"), "700\n");
  std::string path = e2e::ReadFile(seen + "/path");
  // Drops the newline that echo added, so that the rest can be used as a file path.
  path.pop_back();
  // The directory may contain characters with a meaning in a regex, so each is escaped first:
  // "a.b" becomes "a\.b". Only the six characters in the script's name are left open.
  EXPECT_TRUE(std::regex_match(
      path, std::regex(std::regex_replace(srv.dir / "imdata/temp/", std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                       R"(restart-[A-Za-z0-9]{6}\.sh)")))
      << path;
  // The script removes itself after systemctl has returned, which is later than the args file
  // appears, so the removal needs a wait of its own.
  for (int i = 0; i < 500 && std::filesystem::exists(path); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists(path));

  // manager.log: one line per step, in order, also on the process log.
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) {
    lines = LogLines(e2e::ReadFile(srv.dir / "imdata/logs/manager.log"));
    if (lines.size() >= 3) break;
    std::this_thread::sleep_for(10ms);
  }
  // Must stop the test on a mismatch, since the loop below indexes three lines.
  ASSERT_EQ(lines.size(), 3u);
  const std::string steps[] = {"[INFO] [restart] Preparing to restart server...",
                               "[INFO] [restart] Restart script created: " + path,
                               "[INFO] [restart] Restart script started, service will restart..."};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], kLogLine)) << lines[i];
    // The date and time with the blank after them take 20 characters (10 + 1 + 8 + 1), so the
    // comparison starts at the level's bracket.
    EXPECT_EQ(lines[i].substr(20), steps[i]);
    // The whole line is looked up, time included, so both logs must carry the identical text.
    EXPECT_NE(srv.Stderr().find(lines[i]), std::string::npos) << lines[i];
  }
  struct stat st {};
  ASSERT_EQ(::stat((srv.dir / "imdata/logs/manager.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The service manager did not stop this stand-in run.
  EXPECT_EQ(srv.Get("/api/setting/server", token).status, 200);
  EXPECT_EQ(srv.Stop(), 0);
}

// Started from a terminal, the restart stops the server (queued log records
// stored, database closed) and replaces the process image: same process,
// ports bound again, sessions kept.
TEST(ConsoleRestart, InteractiveRunRestartsInPlace) {
  ConsoleServer srv;
  srv.env["KESTROVA_TEST_SEAMS"] = "routes";
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  // Taken before the restart, to be compared with the process found afterwards.
  const pid_t pid = srv.Child().Pid();
  const std::string token = srv.Login();
  const std::string marker = "queued just before the restart";
  // Has to be posted before the restart request: the test is about a record that is still queued
  // when the shutdown begins.
  ASSERT_EQ(srv.Post("/api/test/operlog", marker, token).status, 200);
  EXPECT_EQ(srv.Post("/api/server/restart", "", token).body, "{\"message\":\"服务器即将重启\",\"status\":\"ok\"}\n");

  // The second start prints its banner to the same output.
  auto banners = [&] {
    const std::string& out = srv.Child().Stdout();
    size_t n = 0;
    for (size_t at = out.find("Manager URL"); at != std::string::npos; at = out.find("Manager URL", at + 1)) ++n;
    return n;
  };
  // The call is used as a short wait of at most 100 ms between counts, which allows about 30 s in
  // all for the restart.
  for (int i = 0; i < 300 && banners() < 2; ++i) srv.Child().WaitForStdout("\x01", 100ms);
  ASSERT_EQ(banners(), 2u) << srv.Stderr();
  EXPECT_EQ(srv.Child().Pid(), pid);
  // Signal 0 delivers nothing; it only tests that the process id still exists.
  EXPECT_EQ(::kill(pid, 0), 0);
  ASSERT_NO_FATAL_FAILURE(srv.WaitForConsole());
  std::string err = srv.Stderr();
  size_t stopped = err.find("[Kestrova Server] INFO: All services stopped gracefully");
  EXPECT_NE(stopped, std::string::npos) << err;
  // The search begins at the shutdown message, so the start message of the first run cannot
  // satisfy it. This proves the order: services stopped first, then started again.
  EXPECT_NE(err.find("Manager Server starting on", stopped), std::string::npos);
  EXPECT_TRUE(e2e::AcceptsWithin(srv.ports.kernel, 5s));
  // Uses the token from before the restart, so it succeeds only if the session outlived the change
  // of process image.
  EXPECT_EQ(srv.Get("/api/setting/server", token).status, 200);

  // The record queued before the restart reached the database.
  e2e::ChildOptions q;
  // Reads the table with the sqlite3 tool, which prints the columns separated by "|". The
  // comparison below is with the whole output, so the marker's record must be there once and be
  // the only row.
  q.argv = {"/usr/bin/sqlite3", srv.dir / "imdata/kestrova_office.db",
            "SELECT oper_src, oper_name, cli_type, log_type, action, new_value FROM vorn_operlog"};
  e2e::ChildResult rows = e2e::RunChild(q);
  EXPECT_EQ(rows.code, 0) << rows.err;
  EXPECT_EQ(rows.out, "1|admin|102|2|207|" + marker + "\n");
  std::vector<std::string> lines = LogLines(e2e::ReadFile(srv.dir / "imdata/logs/manager.log"));
  // A single line, as no script is created or started on this path and those two steps are not
  // logged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "[INFO] [restart] Preparing to restart server...");
  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
