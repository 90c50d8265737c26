// The Login server over loopback HTTP: middleware, the bad-body rule, the
// reply forms, the client address, the test route, the reply-file routes
// and TLS.
#include "server/login/svr_login.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "platform/brotli/brotli.h"
#include "server/comm/comm_cleanup.h"
#include "server/comm/comm_maintenance.h"
#include "server/comm/panic.h"
#include "server/login/login_test_env.h"
#include "server/login/routes/reply.h"
#include "server/login/utils/utils_replyfile.h"
#include "server/stats/stats.h"

namespace login {
namespace {

using namespace login::testing;
using platform::http::Request;
using platform::http::Response;
using platform::http::Router;

// Routes that only these tests add: a throwing one, one per bad-body rule
// (with and without the client address) echoing the body it got, and one
// per reply form.
std::atomic<int> gWorkerCalls{0};
// The in-flight count as seen from inside the throwing handler; the panic test compares it with
// the count before the request.
std::atomic<int64_t> gLoadInHandler{0};

// Returns the body as Route delivered it, so a test sees an ignored body as {} and an added client
// address. The counter shows whether the handler ran at all.
Response Echo(comm::Any& body) {
  ++gWorkerCalls;
  return ReplyJ(body);
}

// The keys are out of order and the text mixes angle brackets with a non-ASCII letter, so the
// encoded form shows both key sorting and escaping.
const comm::Any& SampleReply() {
  static const comm::Any v = comm::Any::Map({{"code", 200}, {"action", 3}, {"text", "<é>"}});
  return v;
}

// Leaves the choice of form to the route's row, unlike the form/ routes below, which call Reply
// with a form themselves.
WorkerReply SampleValue(comm::Any&) { return login::FormReply{SampleReply()}; }

// Added through BuildRouter's extra, so these routes run behind the same middleware as the real
// ones.
void TestRoutes(Router& r) {
  r.Post("/api/v12/x/panic", [](Request&) -> Response {
    // Read before the throw, while this request is still being counted.
    gLoadInHandler = stats::GetModuleLoad("Login");
    throw std::runtime_error("boom");
  });
  r.Post("/api/v12/x/error", Route(BadBody::kError, ClientIP::kNo, Echo));
  r.Post("/api/v12/x/msg", Route(BadBody::kMsg, ClientIP::kNo, Echo));
  r.Post("/api/v12/x/ignore", Route(BadBody::kIgnore, ClientIP::kNo, Echo));
  r.Post("/api/v12/x/ip", Route(BadBody::kError, ClientIP::kYes, Echo));
  struct F {
    const char* path;
    Form form;
    int kind;  // 0 map, 1 compressed, 2 text
  };
  // The last entry, bxj, pairs a compressed form with an uncompressed map, to show that such a
  // reply falls back to plain JSON.
  for (F f : {F{"j", Form::J, 0}, F{"jx", Form::JX, 0}, F{"bx", Form::BX, 1}, F{"bxbr", Form::BXbr, 1},
              F{"bxc", Form::BXc, 1}, F{"b", Form::B, 1}, F{"r", Form::R, 2}, F{"bxj", Form::BX, 0}}) {
    // f is captured by value because the handler outlives the loop; its path points to a string
    // literal, which lives as long as the program.
    r.Post(std::string("/api/v12/x/form/") + f.path, [f](Request&) -> Response {
      if (f.kind == 0) return Reply(f.form, SampleReply());
      if (f.kind == 1) return Reply(f.form, *CompressReply(SampleReply()));
      return Reply(f.form, JSONText{*EncodeReply(SampleReply())});
    });
    // The same reply object handed over as the worker's value, written in
    // the form of the route's row.
    if (f.kind != 0) {
      r.Post(std::string("/api/v12/x/value/") + f.path, Route(BadBody::kError, ClientIP::kNo, f.form, SampleValue));
    }
  }
  // The loop above skips kind 0, so the two JSON forms get their value routes here. bxj gets none:
  // on a BX row SampleValue would only repeat the bx case.
  for (F f : {F{"j", Form::J, 0}, F{"jx", Form::JX, 0}}) {
    r.Post(std::string("/api/v12/x/value/") + f.path, Route(BadBody::kError, ClientIP::kNo, f.form, SampleValue));
  }
}

// Runs a fresh login server for each test, with the extra routes installed and crash records kept
// in the test's own folder.
class LoginServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    comm::SetCrashDirForTest(base_.Path() + "/crash");
    // Must come before the server starts, because the routes are added while its router is being
    // built.
    SetTestRoutes(TestRoutes);
    server_ = std::make_unique<RunningLogin>();
  }
  void TearDown() override {
    // The server stops first, so nothing is still running when the process-wide settings below are
    // put back for the next test.
    server_.reset();
    SetTestRoutes({});
    comm::SetCrashDirForTest({});
    comm::SetMaintenanceMode(false);
  }
  uint16_t Port() const { return server_->Port(); }

  // Declared before server_, so it is destroyed after it and the folder outlives the server that
  // uses it.
  BaseFolder base_;
  std::unique_ptr<RunningLogin> server_;
};

// Shows the order of the last two layers: an ordinary request is stopped by the maintenance gate,
// while a preflight is answered by CORS before it gets there.
TEST_F(LoginServerTest, MaintenanceRefusesRequestsButAnswersPreflights) {
  comm::SetMaintenanceMode(true);
  HttpReply r = PostJSON(Port(), "/api/v12/kernel/data", "{}");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            R"({"message":"Kestrova Server under maintenance. Please try again later.","status":"maintenance"})");

  // The Origin and Access-Control-Request-Method headers together make this OPTIONS request a CORS
  // preflight.
  HttpReply pre = Do(Port(), "OPTIONS", "/api/v12/kernel/data", "",
                 {{"Origin", "http://app.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Headers"), "Origin,Content-Type,Accept,Authorization");

  // The same server answers again at once, so the mode is read per request and needs no restart.
  comm::SetMaintenanceMode(false);
  EXPECT_EQ(PostJSON(Port(), "/api/v12/test", "{}").status, 200);
}

// Follows one exception through the chain: the counter rises and falls again, the client gets a
// 500 with the exception text, and one panic record and one log entry are left.
TEST_F(LoginServerTest, AThrowingHandlerAnswers500LeavesOnePanicRecordAndTheCounter) {
  kvtest::LogCapture log;
  // Records and load belong to the process, so the test compares with the values from before
  // instead of expecting zero.
  size_t before = comm::GetPanicRecords().size();
  int64_t load = stats::GetModuleLoad("Login");
  HttpReply r = PostJSON(Port(), "/api/v12/x/panic", "{}");
  EXPECT_EQ(gLoadInHandler, load + 1);
  EXPECT_EQ(stats::GetModuleLoad("Login"), load);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "boom");
  auto records = comm::GetPanicRecords();
  // An assertion that ends the test, because front() on an empty list would be undefined. The
  // newest record is expected first.
  ASSERT_EQ(records.size(), before + 1);
  EXPECT_EQ(records.front().Module, "Login");
  EXPECT_EQ(records.front().Message, "boom");
  EXPECT_TRUE(log.Has("!!! [Login] 请求处理崩溃 !!!\nPath: /api/v12/x/panic\nPanic: boom\nStack:\n")) << log.Text();
  // The service goes on.
  EXPECT_EQ(PostJSON(Port(), "/api/v12/test", "{}").status, 200);
}

// Checks both sides of the limit: 10,485,761 bytes are refused, while exactly 10,485,760 are
// accepted.
TEST_F(LoginServerTest, BodiesOverTenMiBAreRefused) {
  std::string big(10 * 1024 * 1024 + 1, ' ');
  EXPECT_EQ(PostJSON(Port(), "/api/v12/x/error", big).status, 413);
  gWorkerCalls = 0;
  // Two bytes of JSON and 10,485,758 spaces make exactly 10 MiB; whitespace after a JSON value is
  // allowed, so the body still decodes.
  std::string fits = "{}" + std::string(10 * 1024 * 1024 - 2, ' ');
  EXPECT_EQ(PostJSON(Port(), "/api/v12/x/error", fits).status, 200);
  EXPECT_EQ(gWorkerCalls, 1);
}

// A body counts as bad when it is broken, empty, not a JSON object, or not sent as
// application/json. The last case shows that the media type is matched without regard to case and
// may carry a charset.
TEST_F(LoginServerTest, BadBodiesAnswerTheRouteKeyWithoutCallingTheWorker) {
  struct Case {
    const char* path;
    const char* contentType;
    const char* body;
    const char* want;  // the reply body
    int calls;         // worker calls
  } cases[] = {
      {"/api/v12/x/error", "application/json", "{", R"({"code":400,"error":"invalid json"})", 0},
      {"/api/v12/x/msg", "application/json", "{", R"({"code":400,"msg":"invalid json"})", 0},
      {"/api/v12/x/error", "application/json", "[1,2]", R"({"code":400,"error":"invalid json"})", 0},
      {"/api/v12/x/error", "application/json", "null", R"({"code":400,"error":"invalid json"})", 0},
      {"/api/v12/x/error", "application/json", "", R"({"code":400,"error":"invalid json"})", 0},
      {"/api/v12/x/msg", "text/plain", R"({"a":1})", R"({"code":400,"msg":"invalid json"})", 0},
      {"/api/v12/x/ignore", "application/json", "{", "{}", 1},
      {"/api/v12/x/ignore", "text/plain", R"({"a":1})", "{}", 1},
      {"/api/v12/x/error", "Application/JSON; charset=utf-8", R"({"a":1})", R"({"a":1})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.contentType + " " + c.body);
    // Reset for each case, since the counter is shared by all the echo routes.
    gWorkerCalls = 0;
    HttpReply r = Do(Port(), "POST", c.path, c.body, {{"Content-Type", c.contentType}});
    // Even a refused body answers HTTP 200; the failure shows only in the "code" field of the
    // JSON.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.want);
    EXPECT_EQ(gWorkerCalls, c.calls);
  }
}

// Sends the same forged address to a kYes and a kNo route: the first replaces it with the loopback
// peer, the second returns the body unchanged.
TEST_F(LoginServerTest, TheClientAddressReplacesTheClientsValueOnIPRoutesOnly) {
  const std::string body = R"({"__client_ip":"6.6.6.6","uid":5})";
  // A forwarded-for header from a peer that is no trusted proxy counts for nothing.
  HttpReply ip = PostJSON(Port(), "/api/v12/x/ip", body, {{"X-Forwarded-For", "8.8.8.8"}});
  EXPECT_EQ(ip.body, R"({"__client_ip":"127.0.0.1","uid":5})");
  HttpReply plain = PostJSON(Port(), "/api/v12/x/error", body);
  EXPECT_EQ(plain.body, body);
}

// Sends one sample value through the reply forms and compares content type, size header, encoding
// and bytes. It expects the same result whether the handler names the form or the route's row
// does.
TEST_F(LoginServerTest, ReplyForms) {
  const std::string json = *EncodeReply(SampleReply());
  // Serves as the expected bytes for the compressed forms, which relies on compressing the same
  // value twice giving identical output.
  const std::string packed = CompressReply(SampleReply())->bytes;
  struct Case {
    const char* path;
    const char* contentType;
    std::string body;  // as sent (compressed forms: decompressed before the check)
    // When set, the received bytes must equal packed and also decompress to the expected body.
    bool compressed;
    std::string size;  // X-O-Size; "" = absent
    const char* encoding;
  } cases[] = {
      {"j", "application/json", json, false, "", ""},
      {"jx", "application/json", json, false, std::to_string(json.size()), ""},
      {"bx", "application/octet-stream", json, true, std::to_string(json.size()), ""},
      {"bxbr", "application/octet-stream", json, true, std::to_string(json.size()), "br"},
      {"bxc", "application/octet-stream", json, true, std::to_string(packed.size()), ""},
      {"b", "application/octet-stream", json, true, "", ""},
      {"r", "application/octet-stream", json, false, "", ""},
      // A map on a compressed route goes out as J.
      {"bxj", "application/json", json, false, "", ""},
  };
  EXPECT_EQ(json, R"({"action":3,"code":200,"text":"\u003cé\u003e"})");
  for (const auto& c : cases) {
    // The worker's own form, and its value in the route's form: the same bytes.
    for (std::string prefix : {"form/", "value/"}) {
      // No value/bxj route is registered, so the request would only get a 404.
      if (prefix == "value/" && std::string_view(c.path) == "bxj") continue;
      SCOPED_TRACE(prefix + c.path);
      // No Accept-Encoding: the client must not undo the br encoding itself.
      HttpReply r = PostJSON(Port(), "/api/v12/x/" + prefix + c.path, "{}");
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("Content-Type"), c.contentType);
      EXPECT_EQ(r.Header("X-O-Size"), c.size);
      EXPECT_EQ(r.Header("Content-Encoding"), c.encoding);
      std::string body = r.body;
      if (c.compressed) {
        EXPECT_EQ(body, packed);
        auto d = platform::brotli::Decompress(body);
        // Ends the test on failure, because the result is dereferenced on the next line.
        ASSERT_TRUE(d) << d.error();
        body = *d;
      }
      EXPECT_EQ(body, c.body);
    }
  }
}

// Covers an empty body, a path in mixed case with an action, and a broken body. The first and last
// answer alike because the route ignores bodies it cannot read.
TEST_F(LoginServerTest, TestRouteReportsTheBasicConfiguration) {
  // Built once because the cases differ only in the action; "ssl" is false since this fixture's
  // server runs over plain HTTP.
  const std::string config =
      R"("config":{"data_addr":"","data_port":6888,"kernel_addr":"","kernel_port":6866,"run_mode":0,"ssl":false})";
  struct Case {
    const char* path;
    std::string body;
    std::string want;
  } cases[] = {
      {"/api/v12/test", "", R"({"action":0,"code":200,)" + config + "}"},
      {"/API/V12/Test", R"({"action":7})", R"({"action":7,"code":200,)" + config + "}"},
      {"/api/v12/test", "{", R"({"action":0,"code":200,)" + config + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + std::string(" ") + c.body);
    HttpReply r = PostJSON(Port(), c.path, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
  }
  // A path that matches no route falls to the router's not-found handler, which answers in plain
  // text.
  HttpReply unknown = PostJSON(Port(), "/api/v12/nothing", "{}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Not Found");
}

// The fraction of 2.9 is cut off, giving 2, and the string "5" counts as no number and gives 0.
// The broken body never reaches the handler and gets the kError answer.
TEST_F(LoginServerTest, MarketBlockEchoesOnlyANumericAction) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"action":5})", R"({"action":5,"code":200})"},
      {R"({"action":2.9})", R"({"action":2,"code":200})"},
      {R"({"action":"5"})", R"({"action":0,"code":200})"},
      {R"({})", R"({"action":0,"code":200})"},
      {"{", R"({"code":400,"error":"invalid json"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(PostJSON(Port(), "/api/v12/market/block", c.body).body, c.want);
  }
}

// Walks a reply file through its life: written, asked for with HEAD, downloaded, removed after the
// delay, then reported as missing.
TEST_F(LoginServerTest, ALoginReplyFileIsServedOnceThenRemoved) {
  // Shortens the wait before removal, so the test need not sit through the usual five seconds.
  SetReplyFileRemoveDelayForTest(300ms);
  auto name = WriteReplyFile(kReplyFileLogin, "compressed reply");
  ASSERT_TRUE(name) << name.error().Text();
  const std::string path = base_.TempFolder() + "/" + *name;
  // The file must be readable and writable by its owner and by no one else, mode 0600.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // HEAD comes first on purpose: if it scheduled the removal, the file could be gone before the
  // GET below.
  EXPECT_EQ(Do(Port(), "HEAD", "/api/v12/login/filename/" + *name).status, 200);
  HttpReply r = Do(Port(), "GET", "/api/v12/login/filename/" + *name);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "compressed reply");
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  // Removal happens in the background after the reply, so the test polls instead of checking once.
  EXPECT_TRUE(kvtest::WaitUntil([&] { return !std::filesystem::exists(path); }));
  HttpReply again = Do(Port(), "GET", "/api/v12/login/filename/" + *name);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"error":"File not found"})");
  // The delay is process-wide and is set back to five seconds for the tests that follow.
  SetReplyFileRemoveDelayForTest(5000ms);
}

// Tries names that must not be served on both file routes. Each route answers 404 in its own
// style, JSON for the login route and plain text for /temp.
TEST_F(LoginServerTest, ReplyFileRoutesServeNothingButReplyFileNames) {
  // Files that exist but must not be served.
  kvtest::WriteFile(base_.TempFolder() + "/x.txt", "x");
  // Has the shape of a reply file name but an unknown prefix, so only the prefix can rule it out.
  const std::string other = "other_0f8b5c1e-3a4d-4b6f-9c2d-1e2f3a4b5c6d.dat";
  kvtest::WriteFile(base_.TempFolder() + "/" + other, "x");
  // A name of the accepted shape that belongs to a directory, so the shape alone must not be
  // enough.
  const std::string folder = "sync_0f8b5c1e-3a4d-4b6f-9c2d-1e2f3a4b5c6e.dat";
  std::filesystem::create_directory(base_.TempFolder() + "/" + folder);
  // Also of the accepted shape, but nothing by that name exists on disk.
  const std::string missing = "appfast_0f8b5c1e-3a4d-4b6f-9c2d-1e2f3a4b5c6f.dat";
  // Dot segments as sent (an HTTP client would clean them away).
  for (std::string target : {"/api/v12/login/filename/../config/kestrovasvr.ini", "/temp/../config/kestrovasvr.ini",
                             "/api/v12/login/filename/..%2Fconfig%2Fkestrovasvr.ini"}) {
    SCOPED_TRACE(target);
    std::string raw = RawRequest(Port(), "GET", target);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 404")) << raw;
    // The section header would appear in the reply if the configuration file had been sent.
    EXPECT_EQ(raw.find("[server]"), std::string::npos);
  }
  for (std::string name : {std::string("..%2Fconfig"), std::string("x.txt"), std::string(""), std::string(".dat"), other, folder, missing}) {
    SCOPED_TRACE(name);
    HttpReply login = Do(Port(), "GET", "/api/v12/login/filename/" + name);
    EXPECT_EQ(login.status, 404);
    EXPECT_EQ(login.body, R"({"error":"File not found"})");
    HttpReply temp = Do(Port(), "GET", "/temp/" + name);
    EXPECT_EQ(temp.status, 404);
    EXPECT_EQ(temp.body, "Not Found");
  }
}

// Downloads through /temp and checks the attachment headers. The file is then expected to go when
// the server stops, without waiting for the cleaner's usual delay.
TEST_F(LoginServerTest, TempFilesAreAttachmentsMarkedForTheCleaner) {
  auto name = WriteReplyFile(kReplyFileSync, "sync reply");
  ASSERT_TRUE(name);
  // The upper-case folder shows that the fixed part of a route matches without regard to case,
  // while the file name keeps its own spelling.
  HttpReply r = Do(Port(), "GET", "/TEMP/" + *name);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "sync reply");
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"" + *name + "\"");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  // The stop removes every marked file.
  server_.reset();
  EXPECT_FALSE(std::filesystem::exists(base_.TempFolder() + "/" + *name));
}

// TLS needs both files; a certificate alone serves plain HTTP and logs
// nothing about TLS.
TEST(LoginServerTLS, ServesHTTPSOnlyWithAWholePair) {
  BaseFolder base;
  const std::string d = base.Path();
  // Creates a short-lived self-signed certificate and its key with the openssl command, which must
  // be installed. Input comes from /dev/null so that the command cannot wait at a prompt.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -days 2 -subj /CN=kv "
                         "-nodes -keyout " + d + "/k.pem -out " + d + "/c.pem >/dev/null 2>&1 </dev/null")
                            .c_str()),
            0);
  {
    base.Configure("[ssl]\ncert_file = " + d + "/c.pem\nkey_file = " + d + "/k.pem\n");
    // Set up before the server so that the start line is caught, and destroyed after it because
    // locals go in reverse order.
    kvtest::LogCapture log;
    RunningLogin server;
    // The last argument makes the client speak TLS, so a 200 proves that the pair was loaded and
    // used.
    HttpReply r = Do(server.Port(), "POST", "/api/v12/test", "", {}, "https");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("ssl":true)"), std::string::npos) << r.body;
    EXPECT_TRUE(log.Has("Login Server starting on 127.0.0.1:0 (HTTPS)")) << log.Text();
  }
  {
    // The first server ended with its block, so this configuration without a key reaches only the
    // second one.
    base.Configure("[ssl]\ncert_file = " + d + "/c.pem\n");
    kvtest::LogCapture log;
    RunningLogin server;
    HttpReply r = Do(server.Port(), "POST", "/api/v12/test");
    EXPECT_NE(r.body.find(R"("ssl":false)"), std::string::npos) << r.body;
    EXPECT_TRUE(log.Has("Login Server starting on 127.0.0.1:0 (HTTP)")) << log.Text();
    // A missing key counts as TLS not being configured, so no message about falling back is
    // expected.
    EXPECT_FALSE(log.Has("fallback to HTTP")) << log.Text();
  }
}

}  // namespace
}  // namespace login
