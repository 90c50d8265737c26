/*
 * Exercises routing and middleware without a socket: requests are built in memory and handed
 * straight to the router's Dispatch. Many handlers only echo the name of the route that ran and
 * its captured parameters, so comparing one body checks both the choice of route and the text it
 * captured. Where order or cleanup matters, middleware and handlers write to trails, counters and
 * flags that they capture by reference. Those locals therefore have to stay alive for as long as
 * the router is called.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/http/middleware.h"

namespace platform::http {
namespace {

// Builds a new request for each call, because handlers and middleware get it by non-const
// reference and could otherwise leave changes behind for the next case.
Response Call(const Router& r, std::string method, std::string target, Headers headers = {}) {
  Request req;
  req.SetRequestLine(std::move(method), std::move(target));
  for (const auto& [k, v] : headers.Items()) req.MutableHeaders().Add(k, v);
  return r.Dispatch(req);
}

// Answers with the route's name and its parameters, "name|k=v|...".
Handler Named(std::string name) {
  // The name is captured by value because the returned handler outlives this call.
  return [name](Request& req) {
    std::string out = name;
    for (const auto& [k, v] : req.Params()) out += "|" + k + "=" + v;
    return Response::Text(200, out);
  };
}

struct RouteCase {
  const char* method;
  const char* target;
  int status;
  const char* body;
};

void Check(const Router& r, const std::vector<RouteCase>& cases) {
  for (const auto& c : cases) {
    Response resp = Call(r, c.method, c.target);
    // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the method and
    // target in the message tell which row failed.
    EXPECT_EQ(resp.Status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(resp.Body(), c.body) << c.method << " " << c.target;
  }
}

TEST(Router, Table) {
  Router r;
  r.Get("/", Named("root"));
  // The query takes no part in matching: "/api/v12/test?x=1" is expected to reach this route.
  r.Get("/api/v12/test", Named("test"));
  r.Post("/api/v12/test", Named("test-post"));
  r.Get("/post/new", Named("post-new"));
  r.Get("/post/:pid", Named("post"));
  // Both spellings of a parameter, {name} and :name, are covered. "/themes/dark/theme.css" also
  // fits the next pattern, which would answer "theme-file|name=dark|*=theme.css"; the expected
  // "css|name=dark" pins down which of the two wins.
  r.Get("/themes/{name}/theme.css", Named("css"));
  r.Get("/themes/:name/*", Named("theme-file"));
  // The pattern also takes the bare "/download", and its "*" is then present but empty.
  r.Any("/download/*", Named("download"));
  // This takes whatever GET path the routes above leave over, so the table needs another method to
  // reach a 404: DELETE "/post/42" fits only GET patterns.
  r.Get("/*", Named("catch-all"));

  Check(r, {
      {"GET", "/", 200, "root"},
      {"GET", "/api/v12/test?x=1", 200, "test"},
      {"POST", "/api/v12/test", 200, "test-post"},
      {"HEAD", "/api/v12/test", 200, "test"},  // GET routes answer HEAD
      {"GET", "/api/v12/test/", 200, "catch-all|*=api/v12/test/"},  // a trailing slash is another path
      {"GET", "/API/v12/test", 200, "catch-all|*=API/v12/test"},    // letter case counts by default
      {"GET", "/post/new", 200, "post-new"},
      {"GET", "/post/42", 200, "post|pid=42"},
      {"GET", "/post/", 200, "catch-all|*=post/"},  // a parameter is never empty
      {"GET", "/themes/dark/theme.css", 200, "css|name=dark"},
      {"GET", "/themes/dark/img/a.png", 200, "theme-file|name=dark|*=img/a.png"},
      {"DELETE", "/download", 200, "download|*="},
      {"PUT", "/download/a/b%20c", 200, "download|*=a/b%20c"},  // raw by default
      {"DELETE", "/post/42", 404, "404 page not found\n"},
  });
}

TEST(Router, Options) {
  RouterOptions o;
  o.caseInsensitive = true;
  o.ignoreTrailingSlash = true;
  // A HEAD request for a GET route's path now counts as a wrong method and ends in the 405 handler
  // below.
  o.headForGet = false;
  // Escapes are decoded before matching, so a malformed one ("%zz") or an encoded NUL ("%00") is
  // answered with 400 and not by the NotFound handler.
  o.decodePath = true;
  Router r(o);
  r.Get("/api/icon/:ext", Named("icon"));
  r.Get("/files/*", Named("files"));
  // With this handler set, a path registered only under other methods gets 405. The table test
  // above sets none, and its DELETE on "/post/42" gets 404.
  r.MethodNotAllowed([](Request&) { return Response::Empty(405); });
  // "OPTIONS *" is expected to get the built-in 404 text rather than this one.
  r.NotFound([](Request&) { return Response::Text(404, "nothing"); });

  Check(r, {
      {"GET", "/API/Icon/PDF", 200, "icon|ext=PDF"},  // parameters keep their text
      {"GET", "/api/icon/pdf/", 200, "icon|ext=pdf"},
      {"GET", "/files/a%20b", 200, "files|*=a b"},
      {"GET", "/files/%2e%2e/x", 200, "files|*=../x"},  // decoded once; the file layer refuses it
      {"GET", "/files/a%00b", 400, "invalid URL escape\n"},
      {"GET", "/files/%zz", 400, "invalid URL escape\n"},
      {"HEAD", "/api/icon/pdf", 405, ""},  // HEAD only where registered
      {"POST", "/api/icon/pdf", 405, ""},
      {"GET", "/nope", 404, "nothing"},
      // only a path that begins with "/" is matched, never one completed here
      {"GET", "api/icon/pdf", 400, "invalid URL escape\n"},
      {"GET", "%2Fapi/icon/pdf", 400, "invalid URL escape\n"},
      {"GET", "", 400, "invalid URL escape\n"},
      {"GET", "//api/icon/pdf", 404, "nothing"},
      {"OPTIONS", "*", 404, "404 page not found\n"},
  });
}

// Gates judge the path through RoutePath with the router's settings: the
// very text the router matches.
TEST(Router, RoutePathIsWhatRoutesMatch) {
  RouterOptions decoded;
  decoded.decodePath = true;
  // Trimming stops at the root: "/api/x/" becomes "/api/x", but "/" stays as it is. Doubled
  // slashes are not folded, so "/%2Fapi/x" decodes to "//api/x" and remains a different path from
  // "/api/x".
  decoded.ignoreTrailingSlash = true;
  struct Case {
    const char* raw;
    bool decode;
    // Empty when the target yields no path to match: it does not start with a literal "/" before
    // decoding, or it holds a bad escape or an encoded NUL.
    std::optional<std::string> want;
  } cases[] = {
      {"/api/x", false, "/api/x"},
      {"/%61pi/x", false, "/%61pi/x"},
      {"/%61pi/x", true, "/api/x"},
      {"/api/x/", true, "/api/x"},
      {"/", true, "/"},
      {"//api/x", true, "//api/x"},
      {"/%2Fapi/x", true, "//api/x"},
      {"api/x", false, std::nullopt},
      {"api/x", true, std::nullopt},
      {"./api/x", true, std::nullopt},
      {"%2Fapi/x", true, std::nullopt},
      {"*", false, std::nullopt},
      {"", false, std::nullopt},
      {"/a%00b", true, std::nullopt},
      {"/a%zz", true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoutePath(c.raw, c.decode ? decoded : RouterOptions{}), c.want) << c.raw << " " << c.decode;
  }
  Router r(decoded);
  r.Get("/api/x", Named("x"));
  r.Post("/api/y/:id", Named("y"));
  // Patterns come back as they were written, parameters included, and the vector comparison also
  // fixes their order.
  EXPECT_EQ(r.Routes(), (std::vector<std::pair<std::string, std::string>>{{"GET", "/api/x"}, {"POST", "/api/y/:id"}}));
}

TEST(Router, PassOnAndUseEntriesInOrder) {
  std::vector<std::string> trail;
  // Makes a middleware that records "name>" on the way in and "<name" once the rest of the chain
  // has returned, so nesting shows as mirrored pairs.
  auto mark = [&trail](std::string name) {
    return [&trail, name](Request& req, const Next& next) {
      trail.push_back(name + ">");
      Response r = next(req);
      trail.push_back("<" + name);
      return r;
    };
  };
  Router r;
  r.Use(mark("all"));
  // This pattern fits any single segment, "/search" and "/administrator" included. Passing on lets
  // "/search" reach its own route further down, while "/administrator" finds none and ends in the
  // fallback.
  r.Get("/:file", [](Request& req) {
    // Only "favicon.ico" exists; anything else passes on.
    return req.Param("file") == "favicon.ico" ? Response::Text(200, "file") : Response::Pass();
  });
  r.Use("/admin", mark("admin"));
  r.Get("/search", Named("search"));
  r.Any("/admin/*", Named("admin-page"));
  r.NotFound(Named("fallback"));

  struct Case {
    const char* target;
    const char* body;
    std::vector<std::string> trail;
  } cases[] = {
      {"/favicon.ico", "file", {"all>", "<all"}},
      {"/search", "search", {"all>", "<all"}},
      {"/admin/post", "admin-page|*=post", {"all>", "admin>", "<admin", "<all"}},
      // Use entries match by plain prefix and wrap the fallback too.
      {"/administrator", "fallback", {"all>", "admin>", "<admin", "<all"}},
      {"/x/y", "fallback", {"all>", "<all"}},
  };
  for (const auto& c : cases) {
    // All cases share one trail, so marks of the previous case must go first.
    trail.clear();
    EXPECT_EQ(Call(r, "GET", c.target).Body(), c.body) << c.target;
    EXPECT_EQ(trail, c.trail) << c.target;
  }
}

TEST(Router, GroupMiddlewareRunsOnlyForItsRoutes) {
  Router r;
  int guarded = 0;
  Group api = r.NewGroup("/api");
  api.Use([&](Request& req, const Next& next) {
    ++guarded;
    // Returning without calling next keeps the route's handler from running.
    if (req.Header("Authorization").empty()) return Response::Text(401, "no");
    return next(req);
  });
  api.Get("/me", Named("me"));
  // A subgroup takes over both the prefix and the middleware of its parent: its route below
  // answers at "/api/v2/items/7" and counts as guarded.
  Group v2 = api.Sub("/v2");
  v2.Post("/items/:id", Named("item"));
  r.Get("/open", Named("open"));

  Headers auth;
  auth.Add("Authorization", "Bearer x");
  EXPECT_EQ(Call(r, "GET", "/api/me").Status(), 401);
  EXPECT_EQ(Call(r, "GET", "/api/me", auth).Body(), "me");
  EXPECT_EQ(Call(r, "POST", "/api/v2/items/7", auth).Body(), "item|id=7");
  EXPECT_EQ(Call(r, "GET", "/open").Body(), "open");
  // Sent without credentials on purpose: had the group's middleware run for an unmatched path
  // under its prefix, the status would be 401.
  EXPECT_EQ(Call(r, "GET", "/api/unknown").Status(), 404);
  // The three are both calls to "/api/me" and the one to "/api/v2/items/7"; "/open" and
  // "/api/unknown" add nothing.
  EXPECT_EQ(guarded, 3);
}

TEST(Router, OptionsForReadingTheBody) {
  Router r;
  RouteOptions up;
  up.upload = true;
  up.bodyLimit = 1 << 20;
  r.Post("/upload", Named("u"), up);
  r.Post("/json", Named("j"));
  // The server looks these options up by method and path once the header is read, before it takes
  // the body, so they must be available without dispatching.
  EXPECT_TRUE(r.OptionsFor("POST", "/upload").upload);
  EXPECT_EQ(r.OptionsFor("POST", "/upload").bodyLimit, 1u << 20);
  // The path alone is not enough: no GET route exists here, so the upload setting of the POST
  // route must not show.
  EXPECT_FALSE(r.OptionsFor("GET", "/upload").upload);
  EXPECT_FALSE(r.OptionsFor("POST", "/json").upload);
}

TEST(Middleware, OrderAndCleanupWhenAStepThrows) {
  std::vector<std::string> trail;
  int inFlight = 0;
  std::string recorded;
  Router r;
  // Registered first, so it is outermost: Recover inside it has already turned an exception into a
  // response by the time the count drops again.
  r.Use(Around([&](Request&) { ++inFlight; }, [&](Request&) { --inFlight; }));
  r.Use(Recover([&](Request& req, std::exception_ptr, const std::string& what) {
    recorded = req.Path() + ": " + what;
    EXPECT_EQ(inFlight, 1);  // recorded while the counter still holds the request
  }));
  // Sits inside Recover, so an exception from a handler passes straight through it and the mark
  // after next is not written.
  r.Use([&](Request& req, const Next& next) {
    trail.push_back("inner>");
    Response resp = next(req);
    trail.push_back("<inner");
    return resp;
  });
  r.Get("/boom", [](Request&) -> Response { throw std::runtime_error("index out of range"); });
  // The thrown int carries no message to read, hence the fixed text "unknown exception" expected
  // below.
  r.Get("/odd", [](Request&) -> Response { throw 42; });
  r.Get("/ok", Named("ok"));

  Response resp = Call(r, "GET", "/boom");
  EXPECT_EQ(resp.Status(), 500);
  EXPECT_EQ(resp.Body(), "index out of range");
  EXPECT_EQ(resp.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(recorded, "/boom: index out of range");
  // Must be checked before the next calls, since the trail is not cleared and "/ok" would add both
  // marks.
  EXPECT_EQ(trail, (std::vector<std::string>{"inner>"}));
  EXPECT_EQ(inFlight, 0);

  EXPECT_EQ(Call(r, "GET", "/odd").Body(), "unknown exception");
  EXPECT_EQ(Call(r, "GET", "/ok").Body(), "ok");
  EXPECT_EQ(inFlight, 0);

  // A service can choose its own answer to a failure.
  Router quiet;
  // The recorder may be left empty; the second function then builds the reply in place of the
  // default one that shows the exception's text.
  quiet.Use(Recover({}, [](const std::string&) { return Response::Empty(500); }));
  quiet.Get("/boom", [](Request&) -> Response { throw std::runtime_error("x"); });
  EXPECT_EQ(Call(quiet, "GET", "/boom").Body(), "");
}

TEST(Middleware, Cors) {
  CorsOptions login;
  login.allowMethods = "GET,POST,PUT,DELETE,OPTIONS";
  login.allowHeaders = "Origin,Content-Type,Accept,Authorization";
  // Copied after the lists are filled in, so storage differs from login only in the three settings
  // that follow.
  CorsOptions storage = login;
  storage.preflightStatus = 200;
  storage.everyOptionsIsPreflight = true;
  storage.headersOnEveryReply = true;
  CorsOptions listed;
  listed.allowOrigins = {"https://a.example"};
  // Browsers refuse "*" for requests with credentials, so a listed origin is echoed by name. An
  // origin not on the list gets no CORS header, yet its request still reaches the route; blocking
  // the reply is left to the browser.
  listed.allowCredentials = true;

  struct Case {
    const char* name;
    CorsOptions* opts;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* allowOrigin;
    const char* allowMethods;
    bool reachedRoute;
  } cases[] = {
      {"preflight", &login, "OPTIONS", {{"Origin", "https://x"}, {"Access-Control-Request-Method", "POST"}}, 204, "*",
       "GET,POST,PUT,DELETE,OPTIONS", false},
      {"plain OPTIONS passes", &login, "OPTIONS", {}, 404, "", "", true},
      {"simple request", &login, "GET", {{"Origin", "https://x"}}, 200, "*", "", true},
      {"no origin", &login, "GET", {}, 200, "", "", true},
      {"every OPTIONS answered", &storage, "OPTIONS", {}, 200, "*", "GET,POST,PUT,DELETE,OPTIONS", false},
      {"headers always", &storage, "GET", {}, 200, "*", "GET,POST,PUT,DELETE,OPTIONS", true},
      {"listed origin", &listed, "GET", {{"Origin", "https://a.example"}}, 200, "https://a.example", "", true},
      {"other origin", &listed, "GET", {{"Origin", "https://evil.example"}}, 200, "", "", true},
  };
  for (const auto& c : cases) {
    bool reached = false;
    // A new router for each case, because Use adds to the chain and earlier CORS settings would
    // otherwise stay in it.
    Router r;
    r.Use(Cors(*c.opts));
    r.Get("/x", [&](Request&) {
      reached = true;
      return Response::Text(200, "x");
    });
    // Also sets the flag: only GET is registered for "/x", so an OPTIONS request that the
    // middleware lets through lands here with 404 and still counts as passed on.
    r.NotFound([&](Request&) {
      reached = true;
      return Response::Empty(404);
    });
    Headers h;
    for (const auto& [k, v] : c.headers) h.Add(k, v);
    Response resp = Call(r, c.method, "/x", h);
    EXPECT_EQ(resp.Status(), c.status) << c.name;
    // An empty expected value stands for a header that should be absent.
    EXPECT_EQ(resp.Header("Access-Control-Allow-Origin"), c.allowOrigin) << c.name;
    EXPECT_EQ(resp.Header("Access-Control-Allow-Methods"), c.allowMethods) << c.name;
    EXPECT_EQ(reached, c.reachedRoute) << c.name;
  }
}

TEST(Middleware, GateStopsTheChain) {
  bool maintenance = true;
  Router r;
  // An empty optional lets the request continue, while a response ends it there. The flag is
  // captured by reference and read on each request, so flipping it below changes the answer of the
  // same router.
  r.Use(Gate([&](Request&) -> std::optional<Response> {
    if (!maintenance) return std::nullopt;
    return Response::Json(R"({"status":"maintenance"})", 503);
  }));
  r.Post("/api", Named("api"));
  EXPECT_EQ(Call(r, "POST", "/api").Status(), 503);
  maintenance = false;
  EXPECT_EQ(Call(r, "POST", "/api").Body(), "api");
}

}  // namespace
}  // namespace platform::http
