// The console's directory, audit and cloud pages in a real browser
// (chromium driven by playwright-core from web/tests/step2-*.mjs) against a
// whole server; each script is its own test so they run side by side.
#include <fmt/format.h>

#include <filesystem>

#include "platform/crypto/crypto.h"
#include "platform/image/image.h"
#include "platform/sql/sql.h"
#include "tests/e2e/browser_script.h"
#include "tests/e2e/console_test_util.h"

namespace {

using namespace std::chrono_literals;

// Runs one browser script against the server; its report on failure.
void RunScript(e2e::ConsoleServer& srv, const std::string& script, std::map<std::string, std::string> env = {}) {
  e2e::RunBrowserScript(std::string(KV_SOURCE_DIR) + "/web", "tests/" + script, {srv.Url("")},
                        [&] { return srv.Stderr(); }, 240s, std::move(env));
}

TEST(ConsoleBrowserStep2, DepartmentsGroupsPermissionsVisibilityAndRegistration) {
  e2e::ConsoleServer srv;
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  RunScript(srv, "step2-directory.mjs");
}

TEST(ConsoleBrowserStep2, UsersCreatedFilteredExportedAndImported) {
  e2e::ConsoleServer srv;
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  RunScript(srv, "step2-users.mjs");
}

namespace sql = platform::sql;

// A file of the chat store (or the cloud store) under its content hash.
void Store(const e2e::ConsoleServer& srv, const std::string& hash, const std::string& bytes, bool cloud) {
  std::string dir = srv.dir / (cloud ? "imdata/cloud/" : "imdata/data/") + hash.substr(0, 2) + "/" + hash.substr(2, 2) +
                    "/" + hash.substr(4, 2);
  std::filesystem::create_directories(dir);
  e2e::WriteFile(dir + "/" + hash, bytes);
}

// A message as a chat client stores it in clear: six fields joined by 0x01.
std::string Payload(int type, std::string_view body) {
  return fmt::format("1\x01{}\x01" "0\x01{}\x01" "0\x01" "0", type, body);
}

TEST(ConsoleBrowserStep2, AuditConversationAndCloudExport) {
  e2e::ConsoleServer srv;
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  sql::ConnParams p;
  p.engine = sql::Engine::SQLite;
  p.path = srv.dir / "imdata/kestrova_office.db";
  auto db = sql::Handle::Open(p);
  ASSERT_TRUE(db) << db.error().Text();
  auto exec = [&](std::string_view q, const sql::Args& args) {
    auto r = (*db)->Exec(q, args);
    ASSERT_TRUE(r) << q << ": " << r.error().Text();
  };
  exec("INSERT INTO vorn_user (uid, account, name) VALUES (?, ?, ?), (?, ?, ?)",
       {1001, "audita", "审计甲", 1002, "auditb", "审计乙"});

  auto png = platform::image::EncodePNG(platform::image::Filled(64, 48, {200, 30, 30, 255}));
  ASSERT_TRUE(png);
  const std::string pic = platform::crypto::Md5Hex(*png);
  Store(srv, pic, *png, false);
  const int64_t t0 = 1760000000;
  const std::string insert =
      "INSERT INTO vorn_msg_data_user (send_uid, recv_uid, send_post, recv_post, content, send_time) "
      "VALUES (?, ?, 0, 0, ?, ?)";
  exec(insert, {1001, 1002, Payload(1, "午饭吃什么{,sp1.}"), sql::DateTime::FromUnix(t0)});
  exec(insert, {1002, 1001, Payload(2, fmt::format("{}||64||48||{}||lunch.png", pic, png->size())),
                sql::DateTime::FromUnix(t0 + 1)});

  // User 1001's drive: 项目资料/说明.txt and 项目资料/设计稿/封面.png.
  const std::string text = "第一版需求\n", txt = platform::crypto::Md5Hex(text);
  Store(srv, txt, text, true);
  Store(srv, pic, *png, true);
  for (const auto& [id, pid, name] : std::vector<std::tuple<int, int, std::string>>{{1, 0, "项目资料"}, {2, 1, "设计稿"}}) {
    exec("INSERT INTO vorn_cloud_user_dir (id, pid, uid, name, date) VALUES (?, ?, 1001, ?, ?)",
         {id, pid, name, sql::DateTime::FromUnix(t0)});
  }
  const std::string file =
      "INSERT INTO vorn_cloud_user_file (id, pid, hash, name, cuser, size, date, uid, ftype) "
      "VALUES (?, ?, ?, ?, 1001, ?, ?, 1001, 0)";
  exec(file, {500001, 1, txt, "说明.txt", static_cast<int64_t>(text.size()), sql::DateTime::FromUnix(t0)});
  exec(file, {500002, 2, pic, "封面.png", static_cast<int64_t>(png->size()), sql::DateTime::FromUnix(t0)});
  (*db)->Close();

  RunScript(srv, "step2-content.mjs", {{"KV_PNG_SIZE", std::to_string(png->size())}});
}

}  // namespace
