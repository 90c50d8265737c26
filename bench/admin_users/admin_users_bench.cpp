// The console's user import and export on a whole kestrovasvr (SQLite):
//   1. imports --users users (default 10,000) in requests of --batch rows
//      (default 500) into one department through POST /api/user/import, and
//      prints users per second of the first request, the last and overall;
//   2. exports them through GET /api/user/export (wall time), and runs the
//      same export in this process on the server's database file to count
//      its statements with platform/sql's counter;
//   3. the anchor: the same rows (user, rights, department link) inserted
//      through platform/sql into a fresh database of the same schema, one
//      statement each, run once before the import and once after it (the
//      machine's load drifts), and the ratio of the import's rate to their
//      mean.
// Aims: the import at least a third of the anchor's rate; the last request
// at least half as fast as the first. A missed aim is marked MISSED.
// Random avatars are off (no stock pictures in the server's folder).
#include <fmt/format.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/httpclient/httpclient.h"
#include "platform/sql/sql.h"
#include "server/comm/comm.h"
#include "server/db/db_init.h"
#include "server/db/db_schema.h"
#include "server/manager/utils/utils_user_list.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/test_server.h"

namespace {

namespace json = boost::json;
namespace hc = platform::httpclient;
namespace sql = platform::sql;
using Clock = std::chrono::steady_clock;

constexpr const char* kDept = "压测部";
constexpr int64_t kDeptID = 70;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "admin_users_bench: %s\n", what.c_str());
  std::exit(1);
}

struct UserRow {
  std::string account, name, password, mobile, email, job;
};

std::vector<UserRow> MakeRows(int n) {
  std::vector<UserRow> rows;
  rows.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    rows.push_back({fmt::format("bench{:05}", i), fmt::format("压测用户{}", i), fmt::format("pw-{}", i),
                    fmt::format("138{:08}", i), fmt::format("bench{}@example.com", i), "测试工程师"});
  }
  return rows;
}

class Console {
 public:
  explicit Console(uint16_t port) : base_(fmt::format("http://127.0.0.1:{}", port)) {}
  hc::Response Do(const std::string& method, const std::string& path, std::string body = "") {
    hc::Request req;
    req.method = method;
    req.url = base_ + path;
    req.body = std::move(body);
    req.options.timeout = std::chrono::minutes(5);
    req.options.proxyFromEnv = false;
    req.options.maxBody = 256 * 1024 * 1024;
    if (!token_.empty()) req.headers.push_back({"Authorization", "Bearer " + token_});
    auto r = hc::Do(req);
    if (!r) Die(method + " " + path + ": " + r.error().message);
    return *r;
  }
  void SignIn(const std::string& password) {
    auto r = Do("POST", "/api/auth/login",
                json::serialize(json::object{{"username", "admin"}, {"password", password}}));
    if (r.status != 200) Die("sign-in: " + r.body);
    token_ = std::string(json::parse(r.body).at("token").as_string());
  }

 private:
  std::string base_, token_;
};

// The same rows straight into a fresh database: user, rights and department
// link, one statement each, as the import writes them.
double AnchorRate(const std::vector<UserRow>& rows) {
  const std::string dir = (std::filesystem::temp_directory_path() / fmt::format("kvadminusers-{}", getpid())).string();
  std::filesystem::create_directories(dir);
  sql::ConnParams p;
  p.engine = sql::Engine::SQLite;
  p.path = dir + "/anchor.db";
  auto h = sql::Handle::Open(p, {.limits = {}, .silent = true});
  if (!h) Die("anchor open: " + h.error().Text());
  double rate = 0;
  {
    auto lease = (*h)->Acquire();
    if (!lease) Die("anchor lease");
    if (auto err = db::PrepareSchema(*lease, 0)) Die("anchor schema: " + err.Text());
    const auto start = Clock::now();
    int64_t order = 0;
    for (const auto& r : rows) {
      comm::SaltedPassword pw = comm::EncryptPassword(comm::MD5(r.password));
      auto uid = lease->InsertId("vorn_user", {"account", "name", "password", "salt", "shows", "aver", "mobile",
                                               "email", "job"},
                                 {r.account, r.name, pw.hash, pw.salt, "", 1, r.mobile, r.email, r.job}, "uid");
      if (!uid) Die("anchor user: " + uid.error().Text());
      if (!lease->Exec("INSERT INTO vorn_limit (uid) VALUES (?)", {*uid})) Die("anchor rights");
      if (!lease->Exec("INSERT INTO vorn_deptuser (uid, did, rorder) VALUES (?, ?, ?)", {*uid, kDeptID, ++order})) {
        Die("anchor link");
      }
    }
    rate = static_cast<double>(rows.size()) / Seconds(Clock::now() - start);
  }
  (*h)->Close();
  std::filesystem::remove_all(dir);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  int users = 10000, batch = 500;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--users" && i + 1 < argc) {
      users = std::atoi(argv[++i]);
    } else if (a == "--batch" && i + 1 < argc) {
      batch = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--users N] [--batch N (at most 500)]\n", argv[0]);
      return 2;
    }
  }
  if (users < 1 || batch < 1 || batch > 500) Die("--users must be positive and --batch within 1..500");
  const std::vector<UserRow> rows = MakeRows(users);
  const double anchorBefore = AnchorRate(rows);

  e2e::ServerOptions o;
  o.randomAvatar = false;
  e2e::TestServer server(std::move(o));
  if (auto err = server.Start(); !err.empty()) Die("server start: " + err);
  Console console(server.Ports().manager);
  std::string password = e2e::ReadFile(server.Folder() + "/imdata/initial-admin-password");
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  console.SignIn(password);
  auto dbh = server.OpenDatabase();
  if (!dbh) Die("cannot open the server's database");
  if (!dbh->Exec("INSERT INTO vorn_dept (did, pdid, name, rorder, regswitch, disksize, permission) "
                 "VALUES (?, 0, ?, 0, 0, 8192, '')",
                 {kDeptID, kDept})) {
    Die("department");
  }

  // 1. The import, request by request.
  std::vector<double> rates;
  const auto all = Clock::now();
  for (int from = 0; from < users; from += batch) {
    const int to = std::min(users, from + batch);
    json::array body;
    for (int i = from; i < to; ++i) {
      const UserRow& r = rows[static_cast<size_t>(i)];
      body.push_back(json::object{{"account", r.account}, {"name", r.name}, {"password", r.password},
                                  {"dept_name", kDept}, {"mobile", r.mobile}, {"email", r.email}, {"job", r.job}});
    }
    std::string text = json::serialize(body);
    const auto start = Clock::now();
    auto resp = console.Do("POST", "/api/user/import", std::move(text));
    const double secs = Seconds(Clock::now() - start);
    if (resp.status != 200) Die("import: " + resp.body);
    const int64_t ok = json::parse(resp.body).at("data").at("success").to_number<int64_t>();
    if (ok != to - from) Die(fmt::format("import created {} of {}: {}", ok, to - from, resp.body));
    rates.push_back((to - from) / secs);
  }
  const double overall = users / Seconds(Clock::now() - all);
  std::string each;
  for (double r : rates) each += fmt::format(" {:.0f}", r);
  std::printf("import users/s per request:%s\n", each.c_str());
  std::printf("import: %d users in %zu requests of %d: first %.0f users/s, last %.0f users/s, overall %.0f users/s\n",
              users, rates.size(), batch, rates.front(), rates.back(), overall);

  // 2. The export over HTTP, then its statements counted in this process.
  const auto exportStart = Clock::now();
  auto exp = console.Do("GET", "/api/user/export");
  const double exportSecs = Seconds(Clock::now() - exportStart);
  if (exp.status != 200) Die("export: " + exp.body);
  const size_t exported = json::parse(exp.body).at("data").as_array().size();
  db::SetDatabaseHandle(dbh);
  uint64_t statements = 0;
  {
    auto lease = dbh->Acquire();
    if (!lease) Die("lease");
    const uint64_t before = lease->StatementCount();
    auto items = manager::ExportUsersFiltered({}, &*lease);
    if (!items) Die("export in process: " + items.error().Text());
    statements = lease->StatementCount() - before;
  }
  db::SetDatabaseHandle(nullptr);
  std::printf("export: %zu users in %.0f ms over HTTP (%zu bytes); %llu statements\n", exported, exportSecs * 1000,
              exp.body.size(), static_cast<unsigned long long>(statements));
  dbh->Close();
  if (auto err = server.Stop(); !err.empty()) std::printf("server stop: %s\n", err.c_str());

  // 3. The anchor and the aims.
  const double anchorAfter = AnchorRate(rows);
  const double anchor = (anchorBefore + anchorAfter) / 2;
  const double ratio = overall / anchor;
  const double keep = rates.back() / rates.front();
  std::printf("anchor: %.0f users/s before, %.0f after, mean %.0f (user, rights, link; one statement each)\n",
              anchorBefore, anchorAfter, anchor);
  std::printf("ratio import/anchor %.2f (aim >= 0.33)%s; last/first %.2f (aim >= 0.5)%s\n", ratio,
              ratio >= 1.0 / 3 ? "" : " MISSED", keep, keep >= 0.5 ? "" : " MISSED");
  return 0;
}
