// The forum module inside a running kestrovasvr: its route table's edges,
// sign-in and sessions, single sign-on, the admin guard with settings from
// the console, the content API with its counters, and the module's start
// and stop. Users are registered through the Login service as clients do.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/httpclient/httpclient.h"
#include "platform/sql/sql.h"
#include "tests/e2e/chat_user.h"
#include "tests/e2e/console_test_util.h"
#include "tests/e2e/tarnwick_forum.h"
#include "tests/e2e/test_server.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


// The steps run in a fixed order: files are laid out before the start, the table and the admin
// page are checked against the first run, and the overwrite checks come last because they change
// served files and restart the server.
TEST(Tarnwick, RouteTableEdges) {
  // A named administrator, so that /admin serves the admin application.
  ServerOptions opts;
  // Settings go in as ini text. The "config facts" row expects this one back as the JSON number
  // 1000. No user with that uid is registered here, because the admin page opens once an
  // administrator is named, whoever asks for it.
  opts.ini["tarnwick"]["admin_uid"] = "1000";
  Forum f(opts);
  // Files the routes serve, laid out before the start.
  const fs::path base = f.server.Folder();
  fs::create_directories(base / "public/users");
  // The file name keeps its zeros on purpose. The uid=007 row must find this file by the text as
  // given, while uid=7 must get the default picture because no file is named 7.png. Turning the
  // parameter into a number first would break the 007 row.
  std::ofstream(base / "public/users/007.png", std::ios::binary) << "avatar-007";
  ASSERT_NO_FATAL_FAILURE(f.Start());

  const std::string jsonNotFound = R"({"success":false,"error_code":"ERR_NOT_FOUND"})";
  struct Case {
    const char* name;
    std::string method, path;
    hc::Headers headers;
    int status;
    // An empty string here means the body is not compared, so rows such as the 204 preflight do
    // not prove that the reply had no body.
    std::string body;         // exact when not empty
    std::string contentType;  // prefix when not empty
  };
  // Rows are independent GET, POST or OPTIONS requests without a body. The dot-dot rows send %2e
  // and %2f so that the path arrives encoded and the refusal must hold after decoding. The two
  // "none.css" and "index-none.js" rows form a pair: a missing asset ends in its own 404, while a
  // missing admin bundle falls through to the page fallback text.
  const Case cases[] = {
      {"api GET fallback", "GET", "/api/nothing", {}, 404, jsonNotFound, "application/json"},
      {"api POST fallback", "POST", "/api/nothing", {}, 404, jsonNotFound, "application/json"},
      {"first four characters", "GET", "/apix", {}, 404, jsonNotFound, "application/json"},
      {"page fallback", "GET", "/nothing/here", {}, 404, "404 页面不存在", "text/html; charset=utf-8"},
      {"no sign-up inside the server", "POST", "/api/signup", {}, 404, jsonNotFound, ""},
      {"no sitemap", "GET", "/sitemap.xml", {}, 404, "404 页面不存在", ""},
      {"admin section, any case", "GET", "/ADMIN/post/", {}, 200, "", "text/html; charset=utf-8"},
      {"admin page for every method", "POST", "/admin", {}, 200, "", "text/html; charset=utf-8"},
      {"missing admin bundle passes on", "GET", "/dist_assets/index-none.js", {}, 404, "404 页面不存在", ""},
      {"admin style sheet", "GET", "/assets/css/admin.css", {}, 200, "", "text/css"},
      {"site icon of a fresh data tree", "GET", "/favicon.ico", {}, 200, "", "image/x-icon"},
      {"closed robots", "GET", "/robots.txt", {}, 200, "User-agent: *\nDisallow: /\n", "text/plain"},
      {"preflight", "OPTIONS", "/anything", {{"Origin", "http://a.example"}, {"Access-Control-Request-Method", "POST"}},
       204, "", ""},
      {"dot-dot asset", "GET", "/assets/%2e%2e/%2e%2e/config/kestrovasvr.ini", {}, 403, "forbidden", ""},
      {"dot-dot language", "GET", "/langs/..%2fthemes/light/theme.css", {}, 403, "forbidden", ""},
      {"dot-dot root file", "GET", "/a..b", {}, 403, "forbidden", ""},
      {"dotted theme name", "GET", "/themes/da.rk/theme.css", {}, 403, "forbidden", ""},
      {"missing theme", "GET", "/themes/none/theme.css", {}, 404, "theme not found", ""},
      {"missing asset does not pass on", "GET", "/assets/none.css", {}, 404, "", ""},
      {"shipped language file", "GET", "/langs/zh-CN.json", {}, 200, "", "application/json"},
      {"avatar with leading zeros", "GET", "/api/avatar/user?uid=007", {}, 200, "avatar-007", "image/png"},
      {"avatar negative uid", "GET", "/api/avatar/user?uid=-1", {}, 400, "invalid uid", ""},
      {"avatar letters", "GET", "/api/avatar/user?uid=abc", {}, 400, "invalid uid", ""},
      {"avatar missing uid", "GET", "/api/avatar/user", {}, 400, "missing uid", ""},
      {"default avatar", "GET", "/api/avatar/user?uid=7", {}, 200, "", "image/png"},
      {"icon keeps case", "GET", "/api/icon/PDF", {}, 200, "", "image/svg+xml"},
      {"guarded route anonymous", "POST", "/api/post/new", {}, 401, R"({"success":false,"error_code":"ERR_UNAUTHORIZED"})",
       ""},
      {"admin group anonymous", "GET", "/api/admin/anything", {}, 401, "", ""},
      {"case and trailing slash", "POST", "/API/List/Help/", {}, 200, R"({"success":true,"items":[]})", ""},
      {"empty search", "GET", "/api/search?q=", {}, 200, R"({"success":true,"items":[],"total":0})", ""},
      {"config facts", "GET", "/api/tarnwick/config", {}, 200,
       R"({"success":true,"max_upload_size_mb":500,"allow_register":false,"is_standalone":false,"admin_uid":1000,)"
       R"("version":"2.0.0","site_title":"Tarnwick"})",
       "application/json"},
  };
  for (const auto& c : cases) {
    // Do sends the row's headers as they are and no token, which is why the guarded rows expect
    // 401.
    Reply r = f.Do(c.method, c.path, "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body) << c.name;
    if (!c.contentType.empty()) EXPECT_TRUE(std::string(r.Header("Content-Type")).starts_with(c.contentType)) << c.name;
    // This has no condition, so refusals, fallbacks and the preflight reply must carry the header
    // as well as the pages that succeed.
    EXPECT_EQ(r.Header("Referrer-Policy"), "same-origin") << c.name;
  }
  // A different path and method from the preflight row. The reply must list the complete set of
  // methods, not echo the PUT that was asked for.
  Reply pre = f.Do("OPTIONS", "/x", "", {{"Origin", "http://a.example"}, {"Access-Control-Request-Method", "PUT"}});
  EXPECT_EQ(pre.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Headers"), "Origin,Content-Type,Accept,Authorization");
  Reply css = f.Get("/themes/light/theme.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.Header("Cache-Control"), "public, max-age=3600");
  EXPECT_EQ(css.Header("Content-Type"), "text/css; charset=utf-8");
  // A class name from inside the style sheet shows that the real file was served, not just a 200
  // with the right headers.
  EXPECT_NE(css.body.find(".md-code-block"), std::string::npos);

  // The admin page names its style sheet, its bundle and a preloaded vendor
  // bundle; both bundles are served from memory.
  Reply admin = f.Get("/admin/site");
  ASSERT_EQ(admin.status, 200);
  for (const char* part : {"<html lang=\"zh-CN\">", "<title>Tarnwick</title>", "href=\"/favicon.ico\"",
                           "href=\"/assets/css/admin.css\"", "<div id=\"root\"></div>"}) {
    EXPECT_NE(admin.body.find(part), std::string::npos) << part << " in " << admin.body;
  }
  // Returns the bundle path that follows a piece of markup, up to the closing quote. The argument
  // must end in "/dist_assets/", since those 13 characters are handed back as part of the path.
  // For src="/dist_assets/ the match is 18 characters long, so the position moves on by 18 - 13 =
  // 5 and lands on the slash. When the markup is missing the result is empty, and the starts_with
  // checks below then fail.
  auto named = [&](std::string_view before) {
    size_t at = admin.body.find(before);
    if (at == std::string::npos) return std::string();
    at += before.size() - std::string_view("/dist_assets/").size();
    return admin.body.substr(at, admin.body.find('"', at) - at);
  };
  // The vendor bundle is searched with its modulepreload attribute in front, so the two lookups
  // cannot pick up the same tag.
  const std::string bundle = named("src=\"/dist_assets/"), vendor = named("modulepreload\" crossorigin href=\"/dist_assets/");
  EXPECT_TRUE(bundle.starts_with("/dist_assets/index-") && bundle.ends_with(".js")) << admin.body;
  EXPECT_TRUE(vendor.starts_with("/dist_assets/vendor-") && vendor.ends_with(".js")) << admin.body;
  for (const std::string& path : {bundle, vendor}) {
    Reply js = f.Get(path);
    EXPECT_EQ(js.status, 200) << path;
    EXPECT_TRUE(std::string(js.Header("Content-Type")).starts_with("text/javascript")) << path << js.Header("Content-Type");
    // A size floor catches an empty or placeholder script that would still have the right status
    // and type.
    EXPECT_GT(js.body.size(), 1000u) << path;
  }

  // Bodies above 8 MiB and headers above 4096 bytes are refused before any
  // route runs.
  Reply big = f.Do("POST", "/api/signin", std::string(9 * 1024 * 1024, 'x'), {{"Content-Type", "application/json"}});
  EXPECT_EQ(big.status, 413);
  // The same path answers 200 in the table, so the 431 can only come from the 5000-byte header
  // value.
  Reply longHeader = f.Do("GET", "/robots.txt", "", {{"X-Long", std::string(5000, 'a')}});
  EXPECT_EQ(longHeader.status, 431);

  // The default files were written at start and are never overwritten.
  const fs::path css0 = base / "public/tarnwick/themes/light/theme.css";
  EXPECT_TRUE(fs::exists(css0));
  EXPECT_TRUE(fs::exists(base / "public/tarnwick/default_user.png"));
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // text is on disk before the restart below.
  std::ofstream(css0, std::ios::trunc) << "/* mine */\n";
  // The site icon lands in the server's shared public folder, where
  // /favicon.ico is looked up; an icon of the site's own stays.
  const fs::path icon = base / "public/favicon.ico";
  // This comparison has to come before the icon is replaced: it shows that the first start copied
  // the shipped icon, and the check after the restart shows that a second start does not copy it
  // again.
  EXPECT_EQ(ReadFile(icon), ReadFile(base / "public/tarnwick/assets/img/favicon.ico"));
  std::ofstream(icon, std::ios::trunc | std::ios::binary) << "own icon";
  ASSERT_EQ(f.server.Restart(), "");
  // Restart reporting no error is not taken as proof that the forum port is open, so the test
  // waits up to 20 seconds before sending the next request.
  ASSERT_TRUE(AcceptsWithin(f.server.Ports().tarnwick, 20s));
  EXPECT_EQ(ReadFile(css0), "/* mine */\n");
  EXPECT_EQ(f.Get("/favicon.ico").body, "own icon");
}

// One user, alice, goes through every way of signing in. Her first token stays valid to the end of
// her part and serves as the control whenever another session is ended or expired.
TEST(Tarnwick, SignInSessionsAndSingleSignOn) {
  Forum f;
  ASSERT_NO_FATAL_FAILURE(f.Start());
  const uint64_t alice = f.NewUser("alice");
  ASSERT_NE(alice, 0u);

  // Clients send the MD5 of the password, not the password itself, so a wrong password is the hash
  // of another text. Code takes the error_code out of the reply.
  EXPECT_EQ(Code(f.SignIn("alice", Md5("wrong"))), "ERR_PASSWORD_WRONG");
  EXPECT_EQ(Code(f.SignIn("nobody", Md5("x"))), "ERR_USER_NOT_FOUND");
  EXPECT_EQ(Code(f.Do("POST", "/api/signin", R"({"account":"alice"})", {{"Content-Type", "text/plain"}})),
            "ERR_INVALID_JSON");
  EXPECT_EQ(Code(f.Post("/api/signin", R"({"account":1})")), "ERR_INVALID_JSON");
  // A complete object followed by a second one: the body must be exactly one JSON value, so
  // trailing data is refused even though the first object could be read.
  EXPECT_EQ(Code(f.Post("/api/signin", R"({"account":"alice","password":"x"} {})")), "ERR_INVALID_JSON");
  EXPECT_EQ(Code(f.Post("/api/signin", "")), "ERR_INVALID_JSON");
  Reply in = f.SignIn("ALICE-no", Md5("secret-1"));
  EXPECT_EQ(Code(in), "ERR_USER_NOT_FOUND");
  in = f.Post("/api/signin", R"({"Account":"alice","PASSWORD":")" + Md5("secret-1") + "\"}");
  // The request above spells its keys Account and PASSWORD, so this success shows that field names
  // are matched without regard to case.
  ASSERT_EQ(in.status, 200) << in.body;
  const std::string token = in.Text("token");
  ASSERT_EQ(token.size(), 32u);
  // Max-Age is 30 days in seconds: 30 * 24 * 3600 = 2592000.
  EXPECT_EQ(in.Header("Set-Cookie"),
            "tw_session=" + token + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");
  // The table holds the MD5 of the token, not the token itself. Later queries on tw_session must
  // hash the token in the same way to find the row.
  EXPECT_EQ(f.SqlCount("SELECT COUNT(*) FROM tw_session WHERE token_hash = ?", {Md5(token)}), 1);

  // Where the token may travel, first source first.
  struct Case {
    const char* name;
    hc::Headers headers;
    std::string query;
    int status;
  };
  // The rows fix the order of the sources and when the search stops. An Authorization header
  // decides alone, even with an empty bearer value, and a cookie with a wrong token is not rescued
  // by a good one in the query. An empty tw_session cookie, however, counts as absent and lets the
  // token cookie be used. The word Bearer is matched with its capital letter.
  const Case cases[] = {
      {"bearer", {{"Authorization", "Bearer " + token}}, "", 200},
      {"bare header value", {{"Authorization", token}}, "", 200},
      {"lower-case scheme", {{"Authorization", "bearer " + token}}, "", 401},
      {"empty bearer beats cookie", {{"Authorization", "Bearer "}, {"Cookie", "tw_session=" + token}}, "", 401},
      {"session cookie", {{"Cookie", "tw_session=" + token}}, "", 200},
      {"token cookie", {{"Cookie", "tw_session=; token=" + token}}, "", 200},
      {"query", {}, "?token=" + token, 200},
      {"wrong token", {{"Cookie", "tw_session=" + std::string(32, 'a')}}, "?token=" + token, 401},
      {"nothing", {}, "", 401},
  };
  for (const auto& c : cases) {
    Reply r = f.Do("GET", "/api/auth/me" + c.query, "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // A 200 alone would not show whose session was found, so the uid must be alice's.
    if (c.status == 200) EXPECT_EQ(J(r).at("user").at("uid").to_number<uint64_t>(), alice) << c.name;
  }

  // Sign-out ends that session only.
  const std::string second = f.Token("alice");
  ASSERT_NE(second, token);
  Reply out = f.Post("/api/signout", "", second);
  EXPECT_EQ(out.body, R"({"success":true})");
  // A cookie is deleted by sending it again with an empty value and an expiry in the past. Name
  // and path must match those set at sign-in, or the browser keeps the old cookie.
  EXPECT_EQ(out.Header("Set-Cookie"), "tw_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; SameSite=Lax");
  EXPECT_EQ(f.Get("/api/auth/me", second).status, 401);
  EXPECT_EQ(f.Get("/api/auth/me", token).status, 200);
  // A request marked by htmx gets its redirect in a header and a plain OK body instead of JSON. It
  // carries no token, so signing out without a session must succeed too.
  Reply htmx = f.Do("POST", "/api/signout", "", {{"HX-Request", "true"}});
  EXPECT_EQ(htmx.status, 200);
  EXPECT_EQ(htmx.Header("HX-Redirect"), "/");
  EXPECT_EQ(htmx.body, "OK");

  // An expired session is refused; its row stays.
  const std::string third = f.Token("alice");
  // The expiry is moved into the past directly in the database, which avoids waiting 30 days. The
  // next request must therefore compare against the stored value.
  f.Sql("UPDATE tw_session SET expires_at = '2001-01-01 00:00:00+00:00' WHERE token_hash = ?", {Md5(third)});
  EXPECT_EQ(Code(f.Post("/api/post/new", "{}", third)), "ERR_UNAUTHORIZED");
  EXPECT_EQ(f.SqlCount("SELECT COUNT(*) FROM tw_session WHERE token_hash = ?", {Md5(third)}), 1);

  // Single sign-on from the chat client: redirect targets stay on the site.
  struct Sso {
    const char* name;
    std::string query;
    int status;
    std::string location;  // or the body
  };
  // Every row that signs in starts from these two parameters. Rows about missing or wrong
  // credentials build their own query.
  const std::string cred = "account=alice&password=" + Md5("secret-1");
  // A target is followed only when it is a path on this site; otherwise the sign-in still succeeds
  // and leads to "/". Browsers read a leading // as the start of another host and treat a
  // backslash like a slash, so both fall back. %0d%0a decodes to a line break, which would end the
  // Location header early.
  const Sso sso[] = {
      {"site path", cred + "&redirect=/post/5", 302, "/post/5"},
      {"no target", cred, 302, "/"},
      {"two slashes", cred + "&redirect=//evil.example/x", 302, "/"},
      {"backslash", cred + "&redirect=/%5Cevil.example", 302, "/"},
      {"full address", cred + "&redirect=https://evil.example/", 302, "/"},
      {"line break", cred + "&redirect=/a%0d%0aSet-Cookie:%20x=1", 302, "/"},
      {"missing password", "account=alice", 400, "缺少登录参数"},
      {"unknown account", "account=ghost&password=x", 401, "账号不存在"},
      {"wrong password", "account=alice&password=" + Md5("no"), 401, "密码错误"},
  };
  for (const auto& c : sso) {
    Reply r = f.Get("/sso/login?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // Checked for failures too, because each of these addresses may hold credentials in its query.
    EXPECT_EQ(r.Header("Cache-Control"), "no-store") << c.name;
    if (c.status == 302) {
      EXPECT_EQ(r.Header("Location"), c.location) << c.name;
      EXPECT_TRUE(std::string(r.Header("Set-Cookie")).starts_with("tw_session=")) << c.name;
    } else {
      EXPECT_EQ(r.body, c.location) << c.name;
    }
  }
  // With a valid session no account or password is needed. The empty Set-Cookie shows that the
  // existing session is kept and no new one is issued.
  Reply again = f.Do("GET", "/sso/login?redirect=/h/2", "", {{"Cookie", "tw_session=" + token}});
  EXPECT_EQ(again.status, 302);
  EXPECT_EQ(again.Header("Location"), "/h/2");
  EXPECT_EQ(again.Header("Set-Cookie"), "");
  // The requests above carried this hash both in JSON bodies and in query strings, so logging
  // either a body or a full address would be caught here.
  EXPECT_EQ(f.server.Log().find(Md5("secret-1")), std::string::npos) << "credentials are never logged";

  // A user the console disables loses the forum at once: the session used
  // is refused and removed, and sign-in is refused.
  const uint64_t bob = f.NewUser("bob");
  const std::string bobToken = f.Token("bob");
  ASSERT_EQ(f.Get("/api/auth/me", bobToken).status, 200);
  // The flag is changed in the database while the server runs and nothing tells the forum about
  // it, so the check has to read the current value when the session is used.
  f.Sql("UPDATE vorn_limit SET login_login = 0 WHERE uid = ?", {bob});
  EXPECT_EQ(f.Get("/api/auth/me", bobToken).status, 401);
  // Must follow the request above, since it is the refused use that removes the row. This differs
  // from an expired session, whose row is left in place.
  EXPECT_EQ(f.SqlCount("SELECT COUNT(*) FROM tw_session WHERE token_hash = ?", {Md5(bobToken)}), 0);
  // The password is correct, so the 403 comes from the disabled account and not from a failed
  // comparison.
  Reply refused = f.SignIn("bob", Md5("secret-1"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Code(refused), "ERR_FORBIDDEN");
  EXPECT_EQ(f.Get("/sso/login?account=bob&password=" + Md5("secret-1")).body, "账号已被禁用");
}

// The test moves through three states in order: no administrator, alice saved but not yet in
// force, and alice active after a module restart. The tokens are taken once at the beginning and
// used throughout, so sessions must outlive the restart.
TEST(Tarnwick, AdminGuardSettingsAndModuleRestart) {
  Forum f;
  ASSERT_NO_FATAL_FAILURE(f.Start());
  const uint64_t alice = f.NewUser("alice");
  f.NewUser("bob");
  const std::string a = f.Token("alice"), b = f.Token("bob");
  // No administrator configured: everybody is refused, and /admin says
  // where to name one instead of opening the admin application.
  EXPECT_EQ(f.Get("/api/admin/stats", a).status, 403);
  EXPECT_EQ(f.Get("/api/admin/stats").status, 401);
  // An empty token stands for an anonymous visitor, here and in the later loop over the home page.
  for (const std::string& who : {std::string(), a}) {
    Reply page = f.Get("/admin/post", who);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("id=\"admin-unset\""), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("系统设置 → 论坛"), std::string::npos) << page.body;
    EXPECT_EQ(page.body.find("<div id=\"root\">"), std::string::npos);
  }

  // The console's forum page names alice; a module restart reads it.
  const std::string console = f.ConsoleLogin();
  // The form is sent with the port now in use, so the module comes back where the test expects it.
  Reply save = f.Console("POST", "/api/setting/tarnwick",
                         fmt::format(R"({{"port":{},"admin_uid":{},"site_title":"T1","site_desc":"D1","site_url":""}})",
                                     f.server.Ports().tarnwick, alice),
                         console);
  ASSERT_EQ(save.status, 200) << save.body;
  EXPECT_EQ(f.Get("/api/admin/stats", a).status, 403) << "settings apply at the next start";
  Reply restart = f.Console("POST", "/api/module/restart", R"({"name":"Tarnwick"})", console);
  ASSERT_EQ(restart.status, 200) << restart.body;
  Reply stats;
  // An open port is not enough to end the wait, because the module from before the restart may
  // still answer with 403. Only a 200 shows that the new settings are active. There are at most
  // 100 rounds, and if none succeeds the last reply is reported by the assertion below.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    if (!AcceptsWithin(f.server.Ports().tarnwick, 1s)) continue;
    stats = f.Get("/api/admin/stats", a);
    if (stats.status == 200) break;
  }
  ASSERT_EQ(stats.status, 200) << stats.body;
  // Now /admin is the admin application, and only alice's pages link it.
  EXPECT_NE(f.Get("/admin", b).body.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(f.Get("/", a).body.find("id=\"tw-admin-link\""), std::string::npos);
  for (const std::string& who : {std::string(), b}) {
    EXPECT_EQ(f.Get("/", who).body.find("tw-admin-link"), std::string::npos);
  }
  EXPECT_EQ(f.Get("/api/admin/stats", b).status, 403);
  EXPECT_EQ(f.Get("/api/admin/stats").status, 401);
  // Alice and bob are the two users; signing in to the console adds none.
  EXPECT_EQ(J(stats).at("total_users").to_number<int64_t>(), 2);
  EXPECT_EQ(f.Get("/api/admin/site/load", a).body, R"({"site_desc":"D1","site_title":"T1","site_url":"","success":true})");
  // Sent with alice's token, so the refusal belongs to the route and not to the admin guard.
  EXPECT_EQ(f.Post("/api/admin/user/list", "{}", a).body, R"({"success":false,"error_code":"ERR_NOT_SUPPORTED"})");

  // Site save changes the running site and the configuration file.
  Reply saved = f.Post("/api/admin/site/save", R"({"site_title":"New","site_desc":"Desc","site_url":"http://f.example"})", a);
  ASSERT_EQ(saved.body, R"({"success":true})");
  // The file is read straight after the reply, so the save must have written it before answering.
  auto ini = ParseIni(ReadFile(fs::path(f.server.Folder()) / "config/kestrovasvr.ini"));
  EXPECT_EQ(ini["tarnwick"]["site_title"], "New");
  EXPECT_EQ(ini["tarnwick"]["site_desc"], "Desc");
  EXPECT_EQ(ini["tarnwick"]["site_url"], "http://f.example");
  EXPECT_EQ(J(f.Get("/api/admin/site/load", a)).at("site_title").as_string(), "New");

  // Themes: the shipped light and dark themes; choosing one keeps it first.
  Reply themes = f.Get("/api/themes");
  EXPECT_EQ(J(themes).at("themes").as_array().size(), 2u);
  // The three refusals are told apart: a name with characters that are not allowed, an empty name,
  // and a well-formed name with no such theme.
  EXPECT_EQ(Code(f.Post("/api/admin/site/theme", R"({"theme":"da.rk"})", a)), "ERR_INVALID_THEME");
  EXPECT_EQ(Code(f.Post("/api/admin/site/theme", R"({"theme":""})", a)), "ERR_EMPTY_THEME");
  EXPECT_EQ(Code(f.Post("/api/admin/site/theme", R"({"theme":"nosuch"})", a)), "ERR_UNKNOWN_THEME");
  EXPECT_EQ(f.Post("/api/admin/site/theme", R"({"theme":"light"})", a).body, R"({"success":true})");
  Reply adminThemes = f.Get("/api/admin/themes", a);
  EXPECT_EQ(J(adminThemes).at("current").as_string(), "light");
  // The first entry is the chosen one and is also marked as current.
  EXPECT_TRUE(J(adminThemes).at("themes").at(0).at("current").as_bool());

  // A save the configuration file refuses answers 500 and keeps the
  // running values.
  const fs::path cfg = fs::path(f.server.Folder()) / "config/kestrovasvr.ini";
  const std::string kept = ReadFile(cfg);
  fs::remove(cfg);
  // A directory under the file's name makes the write fail whatever rights the test runs with,
  // which taking away write permission would not do for root.
  fs::create_directory(cfg);
  Reply failed = f.Post("/api/admin/site/save", R"({"site_title":"X","site_desc":"","site_url":""})", a);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Code(failed), "ERR_SAVE_CONFIG");
  EXPECT_EQ(J(f.Get("/api/admin/site/load", a)).at("site_title").as_string(), "X");
  fs::remove_all(cfg);
  // The saved text goes back under the same path, readable by its owner only, so the server has
  // its configuration again before the test ends.
  WriteFile(cfg, kept, 0600);
}

// One long story on a single server: later numbers, such as the 47 posts at the end, depend on
// every post made or deleted before them. Adding a post anywhere changes those totals.
TEST(Tarnwick, BoardsPostsRepliesPollsAndSearch) {
  Forum f;
  ASSERT_NO_FATAL_FAILURE(f.Start());
  const uint64_t alice = f.NewUser("alice");
  f.NewUser("bob");
  // A value that is recognisable later: the post detail and the search hits must both return it as
  // author_aver.
  f.Sql("UPDATE vorn_user SET aver = 4 WHERE uid = ?", {alice});
  const std::string a = f.Token("alice"), b = f.Token("bob");
  auto num = [](const Reply& r, const char* key) { return J(r).at(key).to_number<int64_t>(); };
  // Reads a board's count from the public list on each call. A board that is not listed gives -1,
  // which cannot be mistaken for an empty board with 0.
  auto board = [&](uint64_t hid) {
    // Kept in a named variable because the loop walks an array inside it; looping over the result
    // of the call directly would leave the array without an owner.
    const boost::json::value helps = J(f.Post("/api/list/help", "{}"));
    for (const auto& h : helps.at("items").as_array()) {
      if (h.at("hid").to_number<uint64_t>() == hid) return h.at("post_count").to_number<int64_t>();
    }
    return int64_t{-1};
  };

  // Boards are made by the administrator.
  const std::string console = f.ConsoleLogin();
  ASSERT_EQ(f.Console("POST", "/api/setting/tarnwick",
                      fmt::format(R"({{"port":{},"admin_uid":{},"site_title":"T","site_desc":"D","site_url":""}})",
                                  f.server.Ports().tarnwick, alice),
                      console)
                .status,
            200);
  ASSERT_EQ(f.Console("POST", "/api/module/restart", R"({"name":"Tarnwick"})", console).status, 200);
  Reply nb;
  // Retries until the restarted module knows its administrator. Until then the request is refused
  // and creates nothing, and the loop ends at the first success, so exactly one board named
  // General is made.
  for (int i = 0; i < 100 && nb.status != 200; ++i) {
    std::this_thread::sleep_for(100ms);
    if (AcceptsWithin(f.server.Ports().tarnwick, 1s)) nb = f.Post("/api/admin/help/new", R"({"name":"General","summary":"s","sort_order":2})", a);
  }
  ASSERT_EQ(nb.status, 200) << nb.body;
  const auto h1 = static_cast<uint64_t>(num(nb, "hid"));
  const auto h2 = static_cast<uint64_t>(num(f.Post("/api/admin/help/new", R"({"name":"Other","sort_order":1})", a), "hid"));
  // Other was created second but has the lower sort_order, 1 against 2, so it must come first.
  EXPECT_EQ(J(f.Post("/api/list/help", "")).at("items").at(0).at("name").as_string(), "Other");

  // Posts raise and lower their board's count, never below zero.
  Reply np = f.Post("/api/post/new", fmt::format(R"({{"hid":{},"title":"Hello","content":"**hi** <b>"}})", h1), a);
  ASSERT_EQ(np.status, 200) << np.body;
  const auto p1 = static_cast<uint64_t>(num(np, "pid"));
  EXPECT_EQ(board(h1), 1);
  Reply detail = f.Post("/api/post/detail", fmt::format(R"({{"pid":{}}})", p1));
  EXPECT_NE(detail.body.find(R"("content_html":"\u003cstrong\u003ehi\u003c/strong\u003e \u0026lt;b\u0026gt;")"),
            std::string::npos)
      << detail.body;
  // The count includes the request that returns it: 1 on the first reading and 2 on the next.
  EXPECT_EQ(J(detail).at("post").at("view_count").to_number<int64_t>(), 1);
  EXPECT_EQ(J(detail).at("post").at("author_aver").to_number<int64_t>(), 4);
  EXPECT_EQ(J(f.Post("/api/post/detail", fmt::format(R"({{"pid":{}}})", p1))).at("post").at("view_count").to_number<int64_t>(), 2);
  EXPECT_EQ(f.Post("/api/post/edit", fmt::format(R"({{"pid":{},"title":"x"}})", p1), b).status, 403);
  // Giving another board moves the post, so one count falls from 1 to 0 and the other rises from 0
  // to 1.
  ASSERT_EQ(f.Post("/api/post/edit", fmt::format(R"({{"pid":{},"hid":{},"title":"Moved","content":"c"}})", p1, h2), a).body,
            R"({"success":true})");
  EXPECT_EQ(board(h1), 0);
  EXPECT_EQ(board(h2), 1);
  // A hid of 0 means the post stays on its board, so no count changes.
  ASSERT_EQ(f.Post("/api/post/edit", fmt::format(R"({{"pid":{},"hid":0,"title":"Kept","content":"c"}})", p1), a).status, 200);
  EXPECT_EQ(board(h2), 1);
  // Moderation keeps the count; the author's delete lowers it.
  ASSERT_EQ(f.Post("/api/admin/post/delete", fmt::format(R"({{"pid":{}}})", p1), a).status, 200);
  EXPECT_EQ(Code(f.Post("/api/post/detail", fmt::format(R"({{"pid":{}}})", p1))), "ERR_POST_NOT_FOUND");
  EXPECT_EQ(board(h2), 1);
  Reply withDeleted = f.Post("/api/admin/post/list", R"({"include_deleted":true})", a);
  EXPECT_EQ(num(withDeleted, "total"), 1);
  EXPECT_TRUE(J(withDeleted).at("items").at(0).at("is_deleted").as_bool());
  ASSERT_EQ(f.Post("/api/admin/post/restore", fmt::format(R"({{"pid":{}}})", p1), a).status, 200);
  // Since the moderator's delete did not lower the count, restoring must not raise it, or the one
  // post would be counted twice.
  EXPECT_EQ(board(h2), 1);
  ASSERT_EQ(f.Post("/api/post/delete", fmt::format(R"({{"pid":{}}})", p1), a).body, R"({"success":true})");
  EXPECT_EQ(board(h2), 0);
  // Brings the post back behind the counter's back: it can be deleted again while its board
  // already stands at 0. Without a lower bound the second delete would give -1.
  f.Sql("UPDATE tw_post SET is_deleted = 0 WHERE pid = ?", {p1});
  ASSERT_EQ(f.Post("/api/post/delete", fmt::format(R"({{"pid":{}}})", p1), a).status, 200);
  EXPECT_EQ(board(h2), 0) << "the count never goes below zero";

  // Replies and their count; another user's reply delete is a 200 refusal.
  const auto p2 = static_cast<uint64_t>(num(f.Post("/api/post/new", fmt::format(R"({{"hid":{},"title":"Q","content":"?"}})", h1), a), "pid"));
  Reply rn = f.Post("/api/reply/new", fmt::format(R"({{"pid":{},"content":"answer","reply_to_pid":{}}})", p2, p2), b);
  ASSERT_EQ(rn.status, 200) << rn.body;
  const auto rid = num(rn, "rid");
  Reply list = f.Post("/api/list/reply", fmt::format(R"({{"pid":{},"page_size":0}})", p2));
  EXPECT_EQ(num(list, "total"), 1);
  EXPECT_EQ(J(list).at("items").at(0).at("reply_to_pid").to_number<uint64_t>(), p2);
  EXPECT_EQ(J(list).at("items").at(0).at("author_name").as_string(), "bob-name");
  Reply notMine = f.Post("/api/reply/delete", fmt::format(R"({{"rid":{}}})", rid), a);
  EXPECT_EQ(notMine.status, 200);
  // This refusal is reported only in error_code under status 200, unlike editing another user's
  // post, which answers 403. Clients have to read the body here.
  EXPECT_EQ(Code(notMine), "ERR_FORBIDDEN");
  EXPECT_EQ(Code(f.Post("/api/reply/delete", R"({"rid":0})", b)), "ERR_PARAMS");
  EXPECT_EQ(f.Post("/api/reply/delete", fmt::format(R"({{"rid":{}}})", rid), b).body, R"({"success":true})");
  // Deleting the same reply again finds nothing, so the post's reply count cannot be lowered
  // twice.
  EXPECT_EQ(Code(f.Post("/api/reply/delete", fmt::format(R"({{"rid":{}}})", rid), b)), "ERR_NOT_FOUND");
  EXPECT_EQ(J(f.Post("/api/post/detail", fmt::format(R"({{"pid":{}}})", p2))).at("post").at("reply_count").to_number<int64_t>(), 0);

  // Polls: blank options dropped; two votes of one user sent at once count once.
  EXPECT_EQ(Code(f.Post("/api/post/new", R"({"post_type":1,"poll_options":["one"," "]})", a)), "ERR_POLL_OPTIONS_TOO_FEW");
  // Three entries go in and two come out: the empty one is dropped and " a " is trimmed to "a".
  // The two show flags are what later make the voter's name and choice appear in the detail.
  Reply pollNew = f.Post("/api/post/new",
                         fmt::format(R"({{"hid":{},"title":"Vote","post_type":1,"poll_options":[" a ","","b"],"poll_show_name":true,"poll_show_choice":true}})", h1),
                         a);
  ASSERT_EQ(pollNew.status, 200) << pollNew.body;
  const auto poll = static_cast<uint64_t>(num(pollNew, "pid"));
  auto pollDetail = J(f.Post("/api/post/detail", fmt::format(R"({{"pid":{}}})", poll), b));
  auto options = pollDetail.at("post").at("poll_options").as_array();
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].at("text").as_string(), "a");
  const auto oid = options[0].at("oid").to_number<uint64_t>();
  std::vector<std::future<Reply>> votes;
  for (int i = 0; i < 2; ++i) {
    // Both requests run on threads of their own so that they can overlap in the server; sending
    // them in turn would not test the race. The captured references stay valid because both
    // futures are waited for below.
    votes.push_back(std::async(std::launch::async, [&] {
      return f.Post("/api/poll/vote", fmt::format(R"({{"pid":{},"oid":{}}})", poll, oid), b);
    }));
  }
  std::vector<std::string> codes;
  for (auto& v : votes) codes.push_back(Code(v.get()));
  // Either vote may win, so the codes are sorted before comparing. The empty code of the accepted
  // vote comes first.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{"", "ERR_ALREADY_VOTED"}));
  auto after = J(f.Post("/api/post/detail", fmt::format(R"({{"pid":{}}})", poll), b)).at("post");
  EXPECT_EQ(after.at("total_votes").to_number<int64_t>(), 1);
  EXPECT_EQ(after.at("my_vote_oid").to_number<uint64_t>(), oid);
  EXPECT_EQ(after.at("poll_voters").at(0).at("name").as_string(), "bob-name");
  EXPECT_EQ(after.at("poll_voters").at(0).at("oid").to_number<uint64_t>(), oid);
  // For an anonymous reader the field is left out entirely, not sent as 0.
  EXPECT_FALSE(J(f.Post("/api/post/detail", fmt::format(R"({{"pid":{}}})", poll))).at("post").as_object().contains("my_vote_oid"));
  EXPECT_EQ(Code(f.Post("/api/poll/vote", fmt::format(R"({{"pid":{},"oid":{}}})", p2, oid), b)), "ERR_NOT_POLL");
  EXPECT_EQ(Code(f.Post("/api/poll/vote", fmt::format(R"({{"pid":{},"oid":999999}})", poll), a)), "ERR_INVALID_OPTION");
  EXPECT_EQ(Code(f.Post("/api/poll/vote", R"({"pid":0,"oid":1})", a)), "ERR_INVALID_PARAM");

  // Search: 45 hits page 20, 20, 5 with a snippet around the keyword.
  const std::string filler(120, 'x');
  for (int i = 0; i < 45; ++i) {
    ASSERT_EQ(f.Post("/api/post/new",
                     fmt::format(R"({{"hid":{},"title":"Item {}","content":"{} **needle** tail"}})", h1, i, filler), a)
                  .status,
              200);
  }
  // The total stays 45 on every page while the items are split 20 + 20 + 5. The keyword is sent in
  // capitals, so matching ignores case.
  for (auto [page, want] : {std::pair{1, 20}, {2, 20}, {3, 5}}) {
    Reply s = f.Get(fmt::format("/api/search?q=NEEDLE&page={}", page));
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(num(s, "total"), 45);
    EXPECT_EQ(num(s, "page"), page);
    auto items = J(s).at("items").as_array();
    ASSERT_EQ(static_cast<int>(items.size()), want);
    // The text is 120 x, a space, then the keyword. The snippet keeps 52 x and the space, 53
    // characters before the keyword, and puts dots where the other 68 were cut. The tail has no
    // dots because the text ends there, and the ** marks are gone.
    EXPECT_EQ(items[0].at("snippet").as_string(), "..." + std::string(52, 'x') + " needle tail");
    EXPECT_EQ(items[0].at("author_aver").to_number<int64_t>(), 4);
  }
  EXPECT_EQ(J(f.Get(fmt::format("/api/search?q=needle&hid={}", h2))).at("total").to_number<int64_t>(), 0);
  // Two spaces find nothing, but the reply still repeats the keyword untrimmed and the page
  // number, unlike the reply to an empty q in the route table test.
  EXPECT_EQ(f.Get("/api/search?q=%20%20").body, R"({"success":true,"items":[],"total":0,"page":1,"keyword":"  "})");
  // The board holds 47 posts: the question, the poll and the 45 items. With a page size of 51, or
  // one cut to 50, the second page would be empty; 20 items show that an oversized value falls
  // back to 20.
  Reply page2 = f.Post("/api/list/post", fmt::format(R"({{"hid":{},"page":2,"page_size":51}})", h1));
  EXPECT_EQ(J(page2).at("items").as_array().size(), 20u);
  EXPECT_EQ(J(page2).at("help").at("name").as_string(), "General");
  // A body that cannot be parsed is treated as no filter and gives the first page, where sign-in
  // would refuse it.
  EXPECT_EQ(J(f.Post("/api/list/post", "not json")).at("items").as_array().size(), 20u);

  // The user API.
  Reply pub = f.Post("/api/user/public", fmt::format(R"({{"uid":{}}})", alice));
  EXPECT_EQ(J(pub).at("user").at("post_count").to_number<int64_t>(), 47);
  EXPECT_FALSE(J(pub).at("user").as_object().contains("account"));
  // A limit of 0 gives the default of 10 items, not an empty list.
  EXPECT_EQ(J(f.Post("/api/user/posts", fmt::format(R"({{"uid":{},"limit":0}})", alice))).at("items").as_array().size(), 10u);
  // An empty name is accepted but changes nothing; the profile read below still shows alice-name.
  EXPECT_EQ(f.Post("/api/user/profile", R"({"name":"","shows":""})", a).body, R"({"success":true})");
  EXPECT_EQ(f.Post("/api/user/profile", R"({"shows":"hello"})", a).body, R"({"success":true})");
  EXPECT_EQ(J(f.Get("/api/user/profile", a)).at("user").at("shows").as_string(), "hello");
  EXPECT_EQ(J(f.Get("/api/user/profile", a)).at("user").at("name").as_string(), "alice-name");
  EXPECT_EQ(Code(f.Post("/api/user/password", R"({"current":"x","new":"y"})", a)), "ERR_PASSWORD_WRONG");
  ASSERT_EQ(f.Post("/api/user/password", fmt::format(R"({{"current":"{}","new":"{}"}})", Md5("secret-1"), Md5("secret-2")), a).body,
            R"({"success":true})");
  EXPECT_EQ(Code(f.SignIn("alice", Md5("secret-1"))), "ERR_PASSWORD_WRONG");
  EXPECT_EQ(f.SignIn("alice", Md5("secret-2")).status, 200);
  // The token was issued before the change and must go on working, so changing the password does
  // not clear the user's rows in tw_session.
  EXPECT_EQ(f.Get("/api/auth/me", a).status, 200) << "sessions survive a password change";
}

TEST(Tarnwick, PortZeroOpensNothing) {
  ServerOptions zero;
  zero.ini["server"]["tarnwick_port"] = "0";
  TestServer s(zero);
  ASSERT_EQ(s.Start(), "");
  // Start has already returned, so a short wait is enough to show that nothing listens; a longer
  // one would only slow the test.
  EXPECT_FALSE(AcceptsWithin(s.Ports().tarnwick, 300ms));
  EXPECT_EQ(s.Log().find("[Tarnwick]"), std::string::npos) << s.Log();
  EXPECT_EQ(s.Stop(), "");
}

// The old folder is made by hand before the first start. The test then starts the server twice, to
// see the folder moved once and left alone afterwards.
TEST(Tarnwick, OldPublicFolderIsRenamedOnce) {
  Forum f;
  const fs::path base = f.server.Folder();
  fs::create_directories(base / "public/forum/themes/light");
  std::ofstream(base / "public/forum/themes/light/theme.css") << "/* kept */\n";
  ASSERT_NO_FATAL_FAILURE(f.Start());
  EXPECT_FALSE(fs::exists(base / "public/forum"));
  // The light theme is also one of the files the module writes by default. Finding the old text
  // here means the rename came before the defaults were written, and that they did not replace it.
  EXPECT_EQ(ReadFile(base / "public/tarnwick/themes/light/theme.css"), "/* kept */\n");
  ASSERT_EQ(f.server.Restart(), "");
  ASSERT_TRUE(AcceptsWithin(f.server.Ports().tarnwick, 20s));
  const std::string log = f.server.Log();
  size_t first = log.find("[Tarnwick] migrated public/forum -> public/tarnwick");
  ASSERT_NE(first, std::string::npos) << log;
  // The search goes on one character after the first hit, so it finds only a second message, which
  // a repeated move at the restart would have logged.
  EXPECT_EQ(log.find("[Tarnwick] migrated", first + 1), std::string::npos);
}

}  // namespace
}  // namespace e2e
