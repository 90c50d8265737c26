// A kestrovasvr whose forum module the whole-process tests drive over
// loopback HTTP: its JSON API with or without a session, users registered
// through the Login service as clients do, the server's SQLite file, and
// the console for settings only it changes.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/crypto/crypto.h"
#include "platform/httpclient/httpclient.h"
#include "platform/sql/sql.h"
#include "tests/e2e/chat_user.h"
#include "tests/e2e/console_test_util.h"
#include "tests/e2e/test_server.h"

namespace e2e {

inline std::string Md5(std::string_view s) { return platform::crypto::Md5Hex(s); }

class Forum {
 public:
  explicit Forum(ServerOptions opts = {}) : server(std::move(opts)) {}

  void Start() {
    std::string err = server.Start();
    ASSERT_EQ(err, "") << err;
    ASSERT_TRUE(AcceptsWithin(server.Ports().tarnwick, 20s)) << server.Log();
  }

  Reply Do(const std::string& method, std::string_view path, std::string body = "", hc::Headers headers = {}) {
    hc::Request req;
    req.method = method;
    req.url = fmt::format("http://127.0.0.1:{}{}", server.Ports().tarnwick, path);
    req.headers = std::move(headers);
    req.body = std::move(body);
    req.options.timeout = 20s;
    req.options.proxyFromEnv = false;
    req.options.maxRedirects = 0;
    auto r = hc::Do(req);
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": " << r.error().message;
      return {};
    }
    return Reply{r->status, r->body, r->headers};
  }
  // A JSON POST, signed in with token when given.
  Reply Post(std::string_view path, const std::string& json, const std::string& token = "") {
    hc::Headers h{{"Content-Type", "application/json"}};
    if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
    return Do("POST", path, json, h);
  }
  Reply Get(std::string_view path, const std::string& token = "") {
    hc::Headers h;
    if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
    return Do("GET", path, "", h);
  }

  // Registers a chat user whose client-form password is Md5(plain); its uid.
  uint64_t NewUser(const std::string& account, const std::string& plain = "secret-1") {
    User u(server, account, Md5(plain));
    EXPECT_EQ(u.Register(account + "-name"), "");
    Reply r = SignIn(account, Md5(plain));
    auto v = r.Json();
    if (!v.is_object() || !v.as_object().contains("user")) {
      ADD_FAILURE() << r.body;
      return 0;
    }
    return v.at("user").at("uid").to_number<uint64_t>();
  }
  Reply SignIn(const std::string& account, const std::string& password) {
    return Post("/api/signin", fmt::format(R"({{"account":"{}","password":"{}"}})", account, password));
  }
  std::string Token(const std::string& account, const std::string& plain = "secret-1") {
    return SignIn(account, Md5(plain)).Text("token");
  }

  // The server's SQLite database (office mode), for what only the console
  // or the clock would change.
  void Sql(const std::string& statement, const platform::sql::Args& args = {}) {
    platform::sql::ConnParams p;
    p.engine = platform::sql::Engine::SQLite;
    p.path = server.Folder() + "/imdata/kestrova_office.db";
    auto h = platform::sql::Handle::Open(p, {.limits = {}, .silent = true});
    ASSERT_TRUE(h) << h.error().Text();
    auto r = (*h)->Exec(statement, args);
    ASSERT_TRUE(r) << statement << ": " << r.error().Text();
    (*h)->Close();
  }
  int64_t SqlCount(const std::string& query, const platform::sql::Args& args = {}) {
    platform::sql::ConnParams p;
    p.engine = platform::sql::Engine::SQLite;
    p.path = server.Folder() + "/imdata/kestrova_office.db";
    auto h = platform::sql::Handle::Open(p, {.limits = {}, .silent = true});
    EXPECT_TRUE(h);
    if (!h) return -1;
    auto n = (*h)->QueryI64(query, args);
    (*h)->Close();
    return n ? *n : -1;
  }

  // The console: its administrator's session.
  std::string ConsoleLogin() {
    std::string pw = ReadFile(std::filesystem::path(server.Folder()) / "imdata/initial-admin-password");
    while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
    Reply r = HttpDo("POST", ConsoleUrl("/api/auth/login"),
                     fmt::format(R"({{"username":"admin","password":"{}","rememberMe":false}})", pw));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Text("token");
  }
  Reply Console(const std::string& method, std::string_view path, const std::string& body, const std::string& token) {
    return HttpDo(method, ConsoleUrl(path), body,
                  {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  }
  std::string ConsoleUrl(std::string_view path) {
    return fmt::format("http://127.0.0.1:{}{}", server.Ports().manager, path);
  }

  TestServer server;
};

// Markdown written to break out of the renderer's tags, each piece a
// paragraph of its own: a card whose link text holds an image with handler
// words in its address, a link pattern reaching into an image's address,
// inline code in an alternative text and an address, and a table bar inside
// an address. A handler that ran would set top.xssran.
inline constexpr std::string_view kHostileMarkdown =
    "[![p](x autofocus onfocus=top.xssran=1 y)](/uploads/f.pdf)\n\n"
    "![a](/x[)](onmouseover=top.xssran=1//)\n\n"
    "![`a\" onerror=top.xssran=1 `](/none.png)\n\n"
    "![a](nothing `y onerror=top.xssran=1 z`)\n\n"
    "![a](/x|onerror=top.xssran=1 |y.png)|b\n-|-\n";

inline boost::json::value J(const Reply& r) { return r.Json(); }
inline std::string Code(const Reply& r) { return r.Text("error_code"); }

// A board, written straight into the database as the console's import
// would; its hid.
inline uint64_t NewBoard(Forum& f, const std::string& name, const std::string& summary, int order = 0) {
  f.Sql("INSERT INTO tw_help (name, summary, sort_order, post_count, created_at) VALUES (?, ?, ?, 0, ?)",
        {name, summary, order, platform::sql::DateTime::Now()});
  return static_cast<uint64_t>(f.SqlCount("SELECT MAX(hid) FROM tw_help"));
}

// A post through the API as its author (extra: more JSON members); its pid,
// 0 on a refusal.
inline uint64_t NewPost(Forum& f, const std::string& token, uint64_t hid, const std::string& title,
                        const std::string& content, const std::string& extra = "") {
  boost::json::object o{{"hid", hid}, {"title", title}, {"content", content}};
  std::string body = boost::json::serialize(o);
  if (!extra.empty()) body = body.substr(0, body.size() - 1) + "," + extra + "}";
  Reply r = f.Post("/api/post/new", body, token);
  EXPECT_EQ(r.Text("error_code"), "") << r.body;
  auto v = r.Json();
  return v.is_object() && v.as_object().contains("pid") ? v.at("pid").to_number<uint64_t>() : 0;
}

}  // namespace e2e
