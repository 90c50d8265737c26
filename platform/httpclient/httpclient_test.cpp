// The client against the project's own HTTP server on loopback, plain and
// with TLS (a certificate made by openssl at test start).
#include "platform/httpclient/httpclient.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/http/server.h"

namespace platform::httpclient {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using namespace std::chrono_literals;

// Removes the whole directory when it goes out of scope, so files are cleared even when an ASSERT
// leaves the test early.
struct TempDir {
  std::string path;
  TempDir() {
    // A writable array, because mkdtemp replaces the six X's in place.
    char tmpl[] = "/tmp/kv-httpclient-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Port 0 lets the system pick a free port, so base can only be put together after Listen, from the
// port really bound. Servers stop in reverse order of declaration: a handler that refers to
// another server needs that one declared first.
struct TestServer {
  std::unique_ptr<http::Server> srv;
  std::string base;
  TestServer(std::shared_ptr<http::Router> r, http::ServerOptions o = {}) {
    // Read before o is moved into the server; afterwards certFile could be empty and base would
    // start with http.
    bool tls = !o.certFile.empty();
    srv = std::make_unique<http::Server>(std::move(r), std::move(o));
    auto ok = srv->Listen("127.0.0.1:0");
    EXPECT_TRUE(ok) << (ok ? "" : ok.error());
    base = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(srv->Port());
  }
  ~TestServer() { srv->Shutdown(5s); }
};

// 1 MiB of bytes that repeat only every 251 positions: 0, 131, 11, 142 and so on. As 251 does not
// divide 64 KiB, the second 64 KiB chunk begins with 12 and not 0, so a lost, doubled or swapped
// chunk shows up in a comparison.
const std::string kBlob = [] {
  std::string s(1 << 20, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131) % 251);
  return s;
}();

// /slow answers once `release` is set (or after 10 s).
std::shared_ptr<http::Router> Routes(std::shared_future<void> release = {}) {
  auto r = std::make_shared<http::Router>();
  // Echoes what arrived: method, content type, authorization, a custom header, body.
  r->Any("/echo", [](http::Request& q) {
    // The body comes last, so bars inside it cannot be mistaken for separators. A missing header
    // leaves its field empty: a bare GET gives "GET||||".
    std::string out = q.Method() + "|" + std::string(q.Header("Content-Type")) + "|" +
                      std::string(q.Header("Authorization")) + "|" + std::string(q.Header("X-Trace")) + "|" + q.Body();
    return http::Response::Json(out).SetHeader("X-Reply", "yes");
  });
  r->Get("/status/:code", [](http::Request& q) {
    int code = std::stoi(std::string(q.Param("code")));
    // A 204 answer may not carry a body, hence the empty text for that code.
    return http::Response::Text(code, code == 204 ? "" : "status " + std::to_string(code));
  });
  // The client's own port: two requests that get the same number travelled over the same
  // connection.
  r->Get("/port", [](http::Request& q) { return http::Response::Text(200, std::to_string(q.RemotePort())); });
  r->Get("/q", [](http::Request& q) { return http::Response::Text(200, std::string(q.Query("v"))); });
  // The target is relative, so the client has to resolve it against the address it asked.
  r->Get("/redirect", [](http::Request&) { return http::Response::Redirect(302, "/q?v=moved"); });
  r->Get("/blob", [](http::Request&) { return http::Response::Bytes(200, "application/octet-stream", kBlob); });
  // The same bytes without a length: chunked.
  r->Get("/blob-chunked", [](http::Request&) {
    return http::Response::Stream(200, "application/octet-stream", [](std::shared_ptr<http::StreamWriter> w) {
      // 16 writes of 64 KiB each; a failed write ends the stream early.
      for (std::size_t off = 0; off < kBlob.size(); off += 64 * 1024) {
        if (!w->Write(kBlob.substr(off, 64 * 1024))) return;
      }
      w->Close();
    });
  });
  r->Get("/slow", [release](http::Request&) {
    // A default-constructed future has no state to wait on, and waiting on it is undefined, hence
    // valid() first. Tests that pass no release get "late" at once.
    if (release.valid()) release.wait_for(10s);
    return http::Response::Text(200, "late");
  });
  return r;
}

TEST(HttpClient, JsonAndFormBodiesWithHeaders) {
  TestServer ts(Routes());
  auto r = PostJson(ts.base + "/echo", R"({"a":1})", {BearerAuth("tok-1"), {"X-Trace", "t9"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"(POST|application/json|Bearer tok-1|t9|{"a":1})");
  EXPECT_EQ(r->Header("x-reply"), "yes");
  EXPECT_EQ(r->Header("content-type"), "application/json");
  EXPECT_FALSE(r->truncated);

  auto f = PostForm(ts.base + "/echo", {{"name", "a b"}, {"q", "x&y=z/é"}}, {{"Content-Type", "text/x-mine"}});
  ASSERT_TRUE(f) << f.error().message;
  // The caller's Content-Type replaces the form default. The blank becomes "+", the reserved
  // characters %26, %3D and %2F, and é its two UTF-8 bytes %C3%A9; the two empty fields are
  // Authorization and X-Trace.
  EXPECT_EQ(f->body, "POST|text/x-mine|||name=a+b&q=x%26y%3Dz%2F%C3%A9");

  auto g = Get(ts.base + "/echo", {{"X-Trace", ""}});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->body, "GET||||");

  auto put = Do({.method = "PUT", .url = ts.base + "/echo", .body = "raw"});
  ASSERT_TRUE(put);
  // Only the two ends are compared, which leaves open what Content-Type goes out with a body when
  // the caller names none.
  EXPECT_EQ(put->body.substr(0, 4), "PUT|");
  EXPECT_EQ(put->body.substr(put->body.size() - 4), "|raw");

  // A bearer token is not handed on to another server by a redirect.
  auto other = std::make_shared<http::Router>();
  other->Get("/hop", [&](http::Request&) { return http::Response::Redirect(302, ts.base + "/echo"); });
  TestServer hop(other);
  auto hopped = Get(hop.base + "/hop", {BearerAuth("secret")});
  ASSERT_TRUE(hopped) << hopped.error().message;
  EXPECT_EQ(hopped->body, "GET||||");

  auto redirected = Get(ts.base + "/redirect");
  ASSERT_TRUE(redirected);
  EXPECT_EQ(redirected->status, 200);
  EXPECT_EQ(redirected->body, "moved");
  // With 0 redirects the 302 itself is the answer, and Location stays as the server sent it, still
  // relative.
  auto kept = Get(ts.base + "/redirect", {}, {.maxRedirects = 0});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->Header("Location"), "/q?v=moved");
}

TEST(HttpClient, ErrorStatusesAreAnswers) {
  TestServer ts(Routes());
  struct Case {
    int code;
    std::string line;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{{204, "204 No Content", ""},
                                         {404, "404 Not Found", "status 404"},
                                         {500, "500 Internal Server Error", "status 500"},
                                         {503, "503 Service Unavailable", "status 503"}}) {
    auto r = Get(ts.base + "/status/" + std::to_string(c.code));
    ASSERT_TRUE(r) << c.code << ": " << r.error().message;
    EXPECT_EQ(r->status, c.code);
    EXPECT_EQ(r->StatusLine(), c.line);
    EXPECT_EQ(r->body, c.body);
  }
  EXPECT_EQ(StatusText(418), "I'm a teapot");
  // With neither a reason nor a known phrase, the line is the bare number without a trailing
  // blank.
  EXPECT_EQ((Response{.status = 299}).StatusLine(), "299");
}

TEST(HttpClient, RefusedRequests) {
  TestServer ts(Routes());
  // A port with nothing listening.
  std::string closedPort;
  {
    // Binding to port 0 and shutting down again yields a port number that was free a moment ago,
    // without fixing one in the test.
    auto probe = std::make_unique<http::Server>(std::make_shared<http::Router>());
    ASSERT_TRUE(probe->Listen("127.0.0.1:0"));
    closedPort = std::to_string(probe->Port());
    probe->Shutdown(5s);
  }
  struct Case {
    const char* name;
    Request req;
    ErrorKind kind;
  };
  // The cases that use ts.base aim at a running server, so an error there comes from the client's
  // own checks and not from a failed connection. The line break in the X-A value would otherwise
  // start a second header, X-B.
  const std::vector<Case> cases = {
      {"nothing listening", {.url = "http://127.0.0.1:" + closedPort + "/"}, ErrorKind::kConnect},
      {"not a URL", {.url = "no url"}, ErrorKind::kBadRequest},
      {"file scheme", {.url = "file:///etc/passwd"}, ErrorKind::kBadRequest},
      {"plain http when https is required", {.url = ts.base + "/q", .options = {.httpsOnly = true}},
       ErrorKind::kBadRequest},
      {"header value with a line break", {.url = ts.base + "/q", .headers = {{"X-A", "1\r\nX-B: 2"}}},
       ErrorKind::kBadRequest},
      {"header name with a colon", {.url = ts.base + "/q", .headers = {{"X:A", "1"}}}, ErrorKind::kBadRequest},
  };
  for (const Case& c : cases) {
    auto r = Do(c.req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
    EXPECT_FALSE(r.error().message.empty());
  }
}

TEST(HttpClient, TimeOut) {
  std::promise<void> release;
  TestServer ts(Routes(release.get_future().share()));
  auto start = std::chrono::steady_clock::now();
  auto r = Get(ts.base + "/slow", {}, {.timeout = 200ms});
  auto took = std::chrono::steady_clock::now() - start;
  // Set before the assertions, since a failed ASSERT returns at once and ts would then shut down
  // with its handler still waiting.
  release.set_value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::kTimeout) << r.error().message;
  // Well under the handler's own 10 s wait, so the client must have given up by itself.
  EXPECT_LT(took, 5s);
  // The pool is still usable after an aborted transfer.
  auto next = Get(ts.base + "/q?v=after");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "after");
}

TEST(HttpClient, BodyKeptInMemoryIsBounded) {
  TestServer ts(Routes());
  // The limit cuts a 1 MiB answer down to its first 1024 bytes; this is reported by the flag and
  // is not an error.
  auto r = Get(ts.base + "/blob", {}, {.maxBody = 1024});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->body, kBlob.substr(0, 1024));
}

TEST(HttpClient, ReusesConnectionsAndRunsFromManyThreads) {
  TestServer ts(Routes());
  auto a = Get(ts.base + "/port");
  auto b = Get(ts.base + "/port");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, b->body) << "second request on a new connection";

  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> wrong;
  // 200 requests in all, each with its own value such as "3-17", so an answer delivered to the
  // wrong thread is noticed. Failures are gathered under the lock and judged after the join.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string v = std::to_string(t) + "-" + std::to_string(i);
        auto r = Get(ts.base + "/q?v=" + v, {}, {.timeout = 10s});
        if (!r || r->body != v) {
          std::lock_guard l(mu);
          wrong.push_back(v + ": " + (r ? r->body : r.error().message));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(wrong.empty()) << wrong.front();
}

TEST(HttpClient, Downloads) {
  TestServer ts(Routes());
  TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    uint64_t limit;
    bool ok;
    int64_t total;  // announced length seen by the progress callback
  };
  // The limit is inclusive: exactly kBlob.size() bytes still pass. 100 KiB is more than one 64 KiB
  // chunk of the stream and far less than the whole. The total of a failing case is not compared.
  const std::vector<Case> cases = {
      {"announced length", "/blob", 0, true, static_cast<int64_t>(kBlob.size())},
      {"chunked", "/blob-chunked", 0, true, -1},
      {"at the limit", "/blob", kBlob.size(), true, static_cast<int64_t>(kBlob.size())},
      {"announced length over the limit", "/blob", 100 * 1024, false, 0},
      {"chunked body over the limit", "/blob-chunked", 100 * 1024, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file serves every case. The full download before the first limited case leaves 1
    // MiB, so the later size check of at most 100 KiB also proves that the file is truncated
    // first.
    std::string file = dir.path + "/out";
    std::vector<std::pair<uint64_t, int64_t>> calls;
    DownloadOptions dl{.maxBytes = c.limit, .progress = [&](uint64_t got, int64_t total) { calls.emplace_back(got, total); }};
    auto r = Download({.url = ts.base + c.path, .options = {.timeout = 20s}}, file, dl);
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::kTooLarge) << r.error().message;
      EXPECT_LE(fs::file_size(file), c.limit);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two binary strings of 1 MiB.
    EXPECT_TRUE(ReadFile(file) == kBlob);
    EXPECT_TRUE(r->body.empty());
    ASSERT_FALSE(calls.empty());
    EXPECT_GT(calls.size(), 1u) << "progress after every chunk";
    // The first number is the running sum, not the chunk's size, so it must grow with every call.
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GT(calls[i].first, calls[i - 1].first);
    EXPECT_EQ(calls.back().first, kBlob.size());
    EXPECT_EQ(calls.back().second, c.total);
  }

  // An error answer stays in memory; the file is left empty.
  std::string file = dir.path + "/missing";
  ::unlink(file.c_str());
  auto r = Download({.url = ts.base + "/status/404"}, file);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "status 404");
  EXPECT_EQ(fs::file_size(file), 0u);

  auto bad = Download({.url = ts.base + "/blob"}, dir.path + "/no/such/folder/file");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::kFile);
}

TEST(HttpClient, TlsVerification) {
  TempDir dir;
  std::string cert = dir.path + "/cert.pem", key = dir.path + "/key.pem";
  // A self-signed certificate is its own authority, so the same file later serves as caFile. The
  // address must be in subjectAltName to match a URL with an IP, and -nodes leaves the key without
  // a passphrase.
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                    "subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto routes = Routes();
  TestServer plain(routes);
  routes->Get("/to-plain", [&](http::Request&) { return http::Response::Redirect(302, plain.base + "/q?v=plain"); });
  http::ServerOptions tls;
  tls.certFile = cert;
  tls.keyFile = key;
  TestServer ts(routes, tls);

  auto untrusted = Get(ts.base + "/q?v=1");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, ErrorKind::kTls) << untrusted.error().message;

  auto trusted = Get(ts.base + "/q?v=1", {}, {.caFile = cert, .httpsOnly = true});
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_EQ(trusted->body, "1");

  // The same address under another name does not match the certificate.
  auto wrongName = Get("https://localhost:" + std::to_string(ts.srv->Port()) + "/q?v=1", {}, {.caFile = cert});
  // The authority is accepted here, so what fails is the name: the certificate covers the IP
  // address, the URL says localhost.
  ASSERT_FALSE(wrongName);
  EXPECT_EQ(wrongName.error().kind, ErrorKind::kTls) << wrongName.error().message;

  // https-only holds for redirects too.
  auto down = Get(ts.base + "/to-plain", {}, {.caFile = cert, .httpsOnly = true});
  ASSERT_FALSE(down);
  // The same redirect passes without httpsOnly, which pins the failure above on that option.
  auto allowed = Get(ts.base + "/to-plain", {}, {.caFile = cert});
  ASSERT_TRUE(allowed) << allowed.error().message;
  EXPECT_EQ(allowed->body, "plain");

  // A handle that last used the trusted CA is not reused to skip the check.
  auto again = Get(ts.base + "/q?v=2");
  // These options name no caFile, so the trust set for earlier calls must not linger in the shared
  // pool.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::kTls);
}

}  // namespace
}  // namespace platform::httpclient
