// The console server over loopback HTTP: the API gate, the embedded
// application and the static routes, the recover layer, administrator
// sign-in, sessions and password changes.
#include <chrono>
#include <fmt/chrono.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "tests/e2e/console_test_util.h"

namespace {

using namespace std::chrono_literals;
using e2e::ConsoleServer;
using e2e::Reply;

constexpr std::string_view kUnauthorized = "{\"message\":\"Unauthorized\",\"status\":\"error\"}\n";
constexpr std::string_view kAPINotFound = R"({"status":"error","message":"API endpoint not found"})";

std::string Fixture(const std::string& rel) {
  return e2e::ReadFile(std::string(KV_SOURCE_DIR) + "/tests/fixtures/webdist/" + rel);
}

int FileMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// One table over the gate, the embedded application and the static routes.
TEST(ConsoleServer, GateAndStaticRoutes) {
  ConsoleServer srv;
  srv.env["KESTROVA_TEST_SEAMS"] = "routes webfixture";
  srv.WriteConfig();
  std::filesystem::create_directories(srv.dir / "public/users");
  e2e::WriteFile(srv.dir / "public/users/1001.png", Fixture("emoji/ac/1.png"));
  std::filesystem::create_directories(srv.dir / "public/branding");
  e2e::WriteFile(srv.dir / "public/branding/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  const std::string token = srv.Login();
  ASSERT_EQ(token.size(), 44u);
  const std::string index = Fixture("index.html");

  struct Case {
    std::string method, path;
    std::string authorization;  // the header as sent; "" = none
    int status;
    std::string contentType;  // "" = not checked
    std::string body;         // exact; "*" = not checked
  };
  const Case cases[] = {
      // the gate: no token, the token in its accepted forms and the forms it refuses
      {"GET", "/api/version", "", 401, "application/json", std::string(kUnauthorized)},
      {"GET", "/api/version", "Bearer " + token, 200, "application/json", "*"},
      {"GET", "/api/nope", token, 404, "application/json", std::string(kAPINotFound)},
      {"GET", "/api/nope", "bearer " + token, 401, "", std::string(kUnauthorized)},
      {"GET", "/api/nope", "Bearer", 401, "", std::string(kUnauthorized)},
      {"GET", "/api/nope", "Bearer x" + token, 401, "", std::string(kUnauthorized)},
      {"POST", "/api/setting/mode", "", 401, "", std::string(kUnauthorized)},
      // no update service named: the check says so, without a name lookup
      {"GET", "/api/upgrade/check", "Bearer " + token, 500, "application/json",
       "{\"message\":\"Update check failed: no update service is set: name its https address in [manager] "
       "update_base\",\"status\":\"error\"}\n"},
      {"GET", "/api/setting/mode", "", 200, "application/json", "*"},
      {"GET", "/api/database/backup_progress", "", 401, "", std::string(kUnauthorized)},
      // a public route passes for its registered method only
      {"GET", "/api/database/backup_download", "", 403, "text/plain; charset=utf-8", "Download link expired\n"},
      {"HEAD", "/api/database/backup_download", "", 401, "application/json", ""},
      {"HEAD", "/api/avatar/user", "", 401, "application/json", ""},
      {"HEAD", "/api/cloud/file", "", 403, "text/plain; charset=utf-8", ""},
      {"GET", "/api/audit/chat/file", "", 403, "text/plain; charset=utf-8", "link expired\n"},
      // OPTIONS passes the gate; a registered path then answers 405 with no body
      {"OPTIONS", "/api/setting/server", "", 405, "", ""},
      {"OPTIONS", "/api/nope", "", 404, "application/json", std::string(kAPINotFound)},
      {"GET", "/api/auth/login", "", 401, "", std::string(kUnauthorized)},
      {"GET", "/api/auth/login", token, 405, "", ""},
      // the embedded application and its client-side routes
      {"GET", "/", "", 200, "text/html; charset=utf-8", index},
      {"GET", "/api", "", 200, "text/html; charset=utf-8", index},
      {"GET", "/login", "", 200, "text/html; charset=utf-8", index},
      {"GET", "/user/list", "", 200, "text/html; charset=utf-8", index},
      {"GET", "/assets/x.js", "", 200, "application/javascript; charset=utf-8", Fixture("assets/x.js")},
      {"GET", "/assets/", "", 404, "text/plain; charset=utf-8", "File not found\n"},
      {"GET", "/assets/nope.js", "", 404, "text/plain; charset=utf-8", "File not found\n"},
      {"GET", "/res/db/sqlite.svg", "", 404, "text/plain; charset=utf-8", "File not found\n"},
      {"GET", "/emoji/ac/1.png", "", 200, "image/png", Fixture("emoji/ac/1.png")},
      {"GET", "/favicon.ico", "", 200, "image/x-icon", Fixture("favicon.ico")},
      {"POST", "/favicon.ico", "", 200, "image/x-icon", Fixture("favicon.ico")},
      {"GET", "/favicon.svg", "", 404, "text/plain; charset=utf-8", "File not found\n"},
      {"GET", "/robots.txt", "", 404, "text/plain; charset=utf-8", "File not found\n"},
      // files of the data tree below /public/: no listings, active content as a download
      {"GET", "/public/users/1001.png", "", 200, "image/png", Fixture("emoji/ac/1.png")},
      {"GET", "/public/users/", "", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/public/branding/logo.svg", "", 200, "image/svg+xml", "*"},
      {"GET", "/public/%2e%2e/config/kestrovasvr.ini", "", 400, "", "*"},
      // a handler that throws
      {"GET", "/api/test/panic", "", 401, "", std::string(kUnauthorized)},
      {"GET", "/api/test/panic", token, 500, "text/plain; charset=utf-8", "Internal Server Error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " [" + c.authorization + "]");
    e2e::hc::Headers headers;
    if (!c.authorization.empty()) headers.emplace_back("Authorization", c.authorization);
    Reply r = srv.Do(c.method, c.path, "", headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.contentType.empty()) EXPECT_EQ(r.Header("Content-Type"), c.contentType);
    if (c.body != "*") EXPECT_EQ(r.body, c.body);
  }

  Reply logo = srv.Get("/public/branding/logo.svg");
  EXPECT_EQ(logo.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(logo.Header("Content-Disposition").starts_with("attachment")) << logo.Header("Content-Disposition");

  // The throwing handler was logged and recorded as a Manager panic; the
  // server kept serving.
  std::string err = srv.Stderr();
  EXPECT_NE(err.find("!!! [Manager] 请求处理崩溃 !!!\nPath: /api/test/panic\nPanic: test panic\nStack:\n"),
            std::string::npos)
      << err;
  // The crash file of the record is written in the background.
  bool recorded = false;
  for (int i = 0; i < 500 && !recorded; ++i) {
    for (const auto& f : std::filesystem::directory_iterator(srv.dir / "imdata/crash")) {
      std::string text = e2e::ReadFile(f.path());
      recorded = recorded || (f.path().filename().string().ends_with("_Manager.log") &&
                              text.find("Module:  Manager\nMessage: test panic\n") != std::string::npos);
    }
    if (!recorded) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(recorded);
  EXPECT_EQ(srv.Get("/api/setting/mode").status, 200);
  EXPECT_EQ(srv.Stop(), 0);
}

// First start: the generated password, sign-in rules, sessions kept across a
// restart and dropped once expired, and the password change.
TEST(ConsoleServer, SignInSessionsAndPasswordChange) {
  ConsoleServer srv;
  srv.WriteConfig();
  // Sessions left by an earlier run: one expired, one still valid, one that
  // expires while this test runs.
  const std::string expired(43, 'e'), valid(43, 'v'), shortLived(43, 's');
  auto stamp = [](std::chrono::system_clock::duration d) {
    auto t = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + d);
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", t);
  };
  std::filesystem::create_directories(srv.dir / "imdata");
  e2e::WriteFile(srv.dir / "imdata/sessions.json",
                 fmt::format(R"({{"sessions":{{"{0}=":{{"token":"{0}=","expiry":"{1}"}},)"
                             R"("{2}=":{{"token":"{2}=","expiry":"{3}"}},"{4}=":{{"token":"{4}=","expiry":"{5}"}}}}}})",
                             expired, stamp(-1h), valid, stamp(2h), shortLived, stamp(3s)),
                 0600);
  ASSERT_NO_FATAL_FAILURE(srv.Start());

  // The first password: a private file, never in the log.
  const std::string password = srv.InitialPassword();
  EXPECT_TRUE(std::regex_match(password, std::regex("[a-z0-9]{16}"))) << password;
  EXPECT_EQ(FileMode(srv.dir / "imdata/initial-admin-password"), 0600);
  std::string err = srv.Stderr();
  EXPECT_EQ(err.find(password), std::string::npos);
  EXPECT_NE(err.find("Initial administrator password written to " + (srv.dir / "imdata/initial-admin-password")),
            std::string::npos)
      << err;
  EXPECT_NE(e2e::ParseIni(srv.Ini())["manager"]["password"], "");

  struct Login {
    std::string body;
    int status;
    std::string message;
  };
  const Login logins[] = {
      {R"({"username":"Admin","password":")" + password + "\"}", 401, "Invalid username or password"},
      {R"({"username":"admin","password":"wrong"})", 401, "Invalid username or password"},
      {R"({"username":"admin","password":")" + password + R"(","rememberMe":"true"})", 400, "Invalid request"},
      {"", 400, "Invalid request"},
      {"not json", 400, "Invalid request"},
      {R"({"username":"admin","password":")" + password + "\"}", 200, "Login successful"},
  };
  for (const auto& l : logins) {
    SCOPED_TRACE(l.body);
    Reply r = srv.Post("/api/auth/login", l.body);
    EXPECT_EQ(r.status, l.status);
    EXPECT_EQ(r.Text("message"), l.message);
    EXPECT_EQ(r.Text("status"), l.status == 200 ? "ok" : "error");
  }

  // A session: 44 characters of URL-safe Base64, 24 hours, or 30 days with
  // remember-me; the file is private and holds the expiries.
  const std::string day = srv.Login(password);
  const std::string month = srv.Login(password, true);
  for (const std::string& t : {day, month}) EXPECT_TRUE(std::regex_match(t, std::regex("[A-Za-z0-9_-]{43}="))) << t;
  EXPECT_EQ(FileMode(srv.dir / "imdata/sessions.json"), 0600);
  auto sessions =
      boost::json::parse(e2e::ReadFile(srv.dir / "imdata/sessions.json")).as_object()["sessions"].as_object();
  // RFC 3339 with a fraction and the local offset ("Z" for UTC).
  auto secondsLeft = [&](const std::string& t) -> long {
    std::string expiry(sessions[t].as_object()["expiry"].as_string());
    std::smatch m;
    if (!std::regex_match(expiry, m,
                          std::regex(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d*[1-9])?(Z|([+-])(\d\d):(\d\d)))"))) {
      ADD_FAILURE() << expiry;
      return -1;
    }
    std::tm tm{};
    strptime(m[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    long offset = m[3] == "Z" ? 0 : (std::stol(m[5]) * 3600 + std::stol(m[6]) * 60) * (m[4] == "-" ? -1 : 1);
    // std::time may read a coarse clock a tick behind the server's: use the
    // precise one, or a session made just after a second turns looks a second long.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    return timegm(&tm) - offset - now;
  };
  EXPECT_EQ(sessions[day].as_object()["token"].as_string(), day);
  for (auto [t, lifetime] : {std::pair{day, 24 * 3600L}, {month, 30 * 24 * 3600L}}) {
    EXPECT_LE(secondsLeft(t), lifetime);
    EXPECT_GT(secondsLeft(t), lifetime - 60);
  }
  // The expired session of the earlier run was dropped at load.
  EXPECT_FALSE(sessions.contains(expired + "="));
  EXPECT_TRUE(sessions.contains(valid + "="));

  // Verify and sign-out.
  auto verify = [&](const std::string& t) { return srv.Post("/api/auth/verify", R"({"token":")" + t + "\"}").body; };
  EXPECT_EQ(verify(valid + "="), "{\"status\":\"ok\",\"valid\":true}\n");
  EXPECT_EQ(verify(expired + "="), "{\"status\":\"ok\",\"valid\":false}\n");
  EXPECT_EQ(srv.Post("/api/auth/verify", "[]").body, "{\"status\":\"error\",\"valid\":false}\n");
  EXPECT_EQ(srv.Post("/api/auth/verify", "[]").status, 400);
  // The short-lived session expires, is refused at its next use and leaves the file.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(verify(shortLived + "="), "{\"status\":\"ok\",\"valid\":false}\n");
  EXPECT_EQ(e2e::ReadFile(srv.dir / "imdata/sessions.json").find(shortLived), std::string::npos);
  EXPECT_EQ(srv.Post("/api/auth/logout", R"({"token":")" + valid + "=\"}").body,
            "{\"message\":\"Logout successful\",\"status\":\"ok\"}\n");
  EXPECT_EQ(verify(valid + "="), "{\"status\":\"ok\",\"valid\":false}\n");
  EXPECT_EQ(srv.Post("/api/auth/logout", R"({"token":"never-issued"})").status, 200);
  EXPECT_EQ(srv.Post("/api/auth/logout", "").status, 400);

  // The first password is in use until it is changed.
  EXPECT_EQ(srv.Post("/api/auth/check-default", "", day).body, "{\"isDefaultPassword\":true,\"status\":\"ok\"}\n");
  EXPECT_EQ(srv.Post("/api/auth/check-default", "").status, 401);

  struct Change {
    std::string oldPassword, newPassword;
    int status;
    std::string message;
  };
  const std::string chinese = "密码";  // two characters, six bytes
  const Change changes[] = {
      {"wrong", "12345", 400, "Password must be at least 6 characters"},  // the length is checked first
      {password, "12345", 400, "Password must be at least 6 characters"},
      {"wrong", "123456", 401, "Invalid old password"},
      {password, chinese, 200, "Password changed successfully"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.newPassword);
    Reply r = srv.Post("/api/auth/change-password",
                       R"({"oldPassword":")" + c.oldPassword + R"(","newPassword":")" + c.newPassword + "\"}", day);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Text("message"), c.message);
  }
  EXPECT_EQ(srv.Post("/api/auth/change-password", R"({"oldPassword":"a","newPassword":"bbbbbb"})").status, 401);
  EXPECT_EQ(srv.Post("/api/auth/change-password", "{", day).Text("message"), "Invalid request");
  // Sessions outlive the change; the first password file is gone.
  EXPECT_EQ(verify(month), "{\"status\":\"ok\",\"valid\":true}\n");
  EXPECT_EQ(srv.Post("/api/auth/check-default", "", day).body, "{\"isDefaultPassword\":false,\"status\":\"ok\"}\n");
  EXPECT_FALSE(std::filesystem::exists(srv.dir / "imdata/initial-admin-password"));
  EXPECT_EQ(srv.Post("/api/auth/login", R"({"username":"admin","password":")" + password + "\"}").status, 401);
  EXPECT_EQ(srv.Login(chinese).size(), 44u);

  // A new start keeps every unexpired session and generates no password.
  ASSERT_EQ(srv.Stop(), 0);
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  EXPECT_EQ(verify(day), "{\"status\":\"ok\",\"valid\":true}\n");
  EXPECT_EQ(srv.Get("/api/setting/server", month).status, 200);
  EXPECT_FALSE(std::filesystem::exists(srv.dir / "imdata/initial-admin-password"));
  EXPECT_EQ(srv.Stop(), 0);
}

// The stored hash decides alone: the lower-case MD5 of the password matches,
// the same hash in upper case never does, and an empty key allows no password
// sign-in or change (the loopback sign-in still works).
TEST(ConsoleServer, StoredHashRules) {
  const std::string md5 = "e52d98c459819a11775936d8dfbb7929";  // of "secret1"
  std::string upper = md5;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string stored;
    int login;
  };
  for (const Case& c : {Case{md5, 200}, Case{upper, 401}, Case{"", 401}}) {
    SCOPED_TRACE(c.stored);
    ConsoleServer srv;
    srv.WriteConfig("\n[manager]\nusername = admin\npassword = " + c.stored + "\n");
    ASSERT_NO_FATAL_FAILURE(srv.Start());
    EXPECT_FALSE(std::filesystem::exists(srv.dir / "imdata/initial-admin-password"));
    EXPECT_EQ(srv.Post("/api/auth/login", R"({"username":"admin","password":"secret1"})").status, c.login);
    EXPECT_EQ(srv.Post("/api/auth/login", R"({"username":"admin","password":""})").status, 401);
    Reply local = srv.Post("/api/auth/local-check", "");
    ASSERT_EQ(local.Text("token").size(), 44u) << local.body;
    Reply change =
        srv.Post("/api/auth/change-password", R"({"oldPassword":"","newPassword":"abcdef"})", local.Text("token"));
    EXPECT_EQ(change.status, 401);
    EXPECT_EQ(change.Text("message"), "Invalid old password");
    EXPECT_EQ(e2e::ParseIni(srv.Ini())["manager"]["password"], c.stored);
    EXPECT_EQ(srv.Stop(), 0);
  }
}

// A raw HTTP/1.1 request from a chosen loopback source address; the status
// line and body.
std::string RawPost(const std::string& source, int port, const std::string& path, const std::string& headers) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return "no connection";
  }
  std::string req =
      "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n" + headers + "\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Only 127.0.0.1 and ::1, with no proxy header, sign in without a password.
TEST(ConsoleServer, LoopbackSignIn) {
  ConsoleServer srv;
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  for (std::string_view host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    Reply r = srv.Do("POST", "/api/auth/local-check", "", {}, host);
    auto v = r.Json();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(v.at("isLocal"), true) << r.body;
    std::string token = r.Text("token");
    EXPECT_EQ(token.size(), 44u);
    EXPECT_EQ(srv.Get("/api/setting/server", token).status, 200);
  }
  const std::string notLocal = "{\"isLocal\":false,\"status\":\"ok\"}\n";
  for (const char* header : {"X-Real-IP", "X-Forwarded-For"}) {
    Reply r = srv.Do("POST", "/api/auth/local-check", "", {{header, "127.0.0.1"}});
    EXPECT_EQ(r.body, notLocal) << header;
  }
  std::string other = RawPost("127.0.0.2", srv.ports.manager, "/api/auth/local-check", "");
  EXPECT_TRUE(other.starts_with("HTTP/1.1 200")) << other;
  EXPECT_TRUE(other.ends_with("\r\n\r\n" + notLocal)) << other;
  std::string same = RawPost("127.0.0.1", srv.ports.manager, "/api/auth/local-check", "");
  EXPECT_NE(same.find("\"isLocal\":true"), std::string::npos) << same;
  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
