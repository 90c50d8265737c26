// The push client against a real TLS relay (the project's HTTP server over
// HTTPS with a certificate made by openssl at test start, trusted through
// the client options) and device rows in a real SQLite file.
#include "server/push/push.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>

#include "platform/http/server.h"
#include "server/comm/safego_test_util.h"
#include "server/config/config.h"
#include "server/db/cloud_audit_test_env.h"
#include "server/db/dao_device.h"
#include "server/stats/stats.h"

namespace push {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

// The tests also search the captured log for this key and the token below; neither may appear
// there whole.
constexpr const char* kKey = "relay-key-5e1f0c3a9b";
constexpr const char* kToken = "a1b2c3d4e5f60718293a4b5c6d7e8f90";  // 32 characters

// A certificate for 127.0.0.1, made once for the suite.
struct Certificate {
  // Declared first because the two paths are built from it, and members are initialised in
  // declaration order.
  kvtest::TempDir dir;
  std::string cert = dir / "cert.pem", key = dir / "key.pem";
  Certificate() {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                      "subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
};

// Made on first use and removed with its folder when the test run ends
// (the process ends without running static destructors).
class CertificateEnvironment : public ::testing::Environment {
 public:
  Certificate& Get() {
    if (!cert_) cert_ = std::make_unique<Certificate>();
    return *cert_;
  }
  void TearDown() override { cert_.reset(); }

 private:
  std::unique_ptr<Certificate> cert_;
};
// Registered during static initialisation, before the tests run. The framework takes ownership of
// the environment, so nothing here deletes it.
auto* const gCertificates =
    static_cast<CertificateEnvironment*>(::testing::AddGlobalTestEnvironment(new CertificateEnvironment));

Certificate& Cert() { return gCertificates->Get(); }

// What the relay saw of one request.
struct Seen {
  std::string path, contentType, authorization, body;
};

// The push relay: answers status/answer, after running `during` (with the
// request's body) and, when hold is set, waiting for Release().
class Relay {
 public:
  Relay() {
    auto router = std::make_shared<http::Router>();
    router->Post("/v2/push", [this](http::Request& q) {
      int now = ++active_;
      // Raises the maximum without a lock. A failed exchange reloads m and the loop tests again:
      // with a maximum of 3 and now = 5 it stores 5, but if another request stored 6 meanwhile,
      // the loop ends and 6 stays.
      for (int m = max_.load(); m < now && !max_.compare_exchange_weak(m, now);) {
      }
      {
        // The lock covers only the recording. Held across the wait below, it would block
        // Requests() and the other handlers.
        std::lock_guard lock(mu_);
        seen_.push_back({q.Path(), std::string(q.Header("Content-Type")), std::string(q.Header("Authorization")),
                         q.Body()});
      }
      // The push has already read its device row by now and is waiting for the answer, so a change
      // made here falls between the read and any clearing of the token.
      if (during) during();
      if (hold) release_.wait();
      std::this_thread::sleep_for(delay);
      // Lowered before the answer leaves, so the request that next uses the freed send slot is not
      // counted together with this one.
      --active_;
      return http::Response::Text(status, answer, "application/json");
    });
    http::ServerOptions o;
    o.certFile = Cert().cert;
    o.keyFile = Cert().key;
    srv_ = std::make_unique<http::Server>(router, o);
    // Port 0 lets the system choose a free port; URL() asks the server which one it got.
    auto ok = srv_->Listen("127.0.0.1:0");
    EXPECT_TRUE(ok) << (ok ? "" : ok.error());
  }
  ~Relay() {
    // Handlers still held must be let go first, or the shutdown would have to wait for them.
    Release();
    srv_->Shutdown(5s);
  }
  std::string URL() const { return fmt::format("https://127.0.0.1:{}/v2/push", srv_->Port()); }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int MaxAtOnce() const { return max_.load(); }
  void Release() {
    // A promise accepts its value once and throws on a second attempt. A test may release early
    // and the destructor releases again, hence the once flag.
    std::call_once(released_, [this] { promise_.set_value(); });
  }

  // Handler threads read these settings without a lock, so a test sets them before its first push.
  int status = 200;
  std::string answer = "{}";
  std::chrono::milliseconds delay{0};
  bool hold = false;
  std::function<void()> during;

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::atomic<int> active_{0}, max_{0};
  std::promise<void> promise_;
  // Built from promise_, which must therefore be declared above it. Being shared, the future lets
  // one Release free all held requests, and later ones pass straight through.
  std::shared_future<void> release_ = promise_.get_future().share();
  std::once_flag released_;
  // Declared last so that it is destroyed first, while the members its handlers use still exist.
  std::unique_ptr<http::Server> srv_;
};

class PushTest : public db::testenv::SchemaDB {
 protected:
  void SetUp() override {
    SchemaDB::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp, so it has to be
    // checked before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    stats::ResetForTest();
    Configure(relay.URL(), kKey);
  }
  void TearDown() override {
    config::ResetForTest();
    SchemaDB::TearDown();
  }

  // A service keeps the URL and key of its first send, so a test that calls this again must also
  // make a new service.
  void Configure(const std::string& url, const std::string& key) {
    kvtest::WriteFile(dir_ + "/k.ini", fmt::format("[push]\nurl = {}\napi_key = {}\n", url, key));
    config::Load(dir_ + "/k.ini");
  }
  // The receiver's device row: token, type, stored badge count, preview
  // switch and language.
  void Device(uint32_t uid, const std::string& token, int type, int badge = 0, int preview = 0,
              const std::string& lang = "") {
    // The call returns an error value, so false means the token was stored. The update after it
    // needs the row to exist.
    ASSERT_FALSE(db::UpdateAppToken(uid, token, type));
    Exec("UPDATE vorn_device SET badgecnt = ?, previewtxt = ?, ioslang = ? WHERE uid = ?",
         {badge, preview, lang, uid});
  }
  std::string TokenOf(uint32_t uid) {
    auto p = db::GetUserPushParameter(uid);
    return p ? p->DevToken : "(no row)";
  }
  std::unique_ptr<PushService> Service(std::chrono::milliseconds timeout = 10s) {
    // Trusts the suite's own certificate, which no system authority has signed. Tests keep the
    // service in a local variable declared after the relay or inside the test body, so it stops
    // before its relay goes away.
    return std::make_unique<PushService>(PushOptions{timeout, Cert().cert});
  }
  static std::string Counts(const ServiceStats& s) {
    return fmt::format("total {} success {} failed {} dropped {} load {}", s.total, s.success, s.failed, s.dropped,
                       s.load);
  }

  Relay relay;
};

INSTANTIATE_TEST_SUITE_P(SQLite, PushTest,
                         ::testing::Values(platform::sql::testenv::EngineCase{"SQLite", platform::sql::Engine::SQLite}),
                         db::testenv::EngineCaseName);

TEST_P(PushTest, RequestsAndTheRelaysAnswers) {
  struct Case {
    const char* name;
    int status;
    const char* answer;
    bool tokenChangedMeanwhile;  // the app registers a new token while the request is out
    const char* tokenAfter;      // "" = cleared
    bool success;
    const char* logged;  // "" = nothing
  };
  const std::string masked = "a1b2c3...8f90";
  // A 410 clears the token even with an empty answer, while a 400 does so only for two reasons.
  // The last row's answer is not JSON: its reason stays empty and the trimmed body goes into the
  // log line.
  const Case cases[] = {
      {"200", 200, R"({"id":"x"})", false, kToken, true, ""},
      {"410 whatever the reason", 410, R"({"reason":"Unregistered"})", false, "", false,
       "[push] WARN: 推送 token 已失效，已清除 uid=2 (ios) token=a1b2c3...8f90 reason=Unregistered\n"},
      {"410 without an answer", 410, "", false, "", false, "token=a1b2c3...8f90 reason=\n"},
      {"400 BadDeviceToken", 400, R"({"reason":"BadDeviceToken"})", false, "", false, "reason=BadDeviceToken\n"},
      {"400 DeviceTokenNotForTopic", 400, R"({"reason":"DeviceTokenNotForTopic"})", false, "", false,
       "reason=DeviceTokenNotForTopic\n"},
      {"410 after a new token was registered", 410, R"({"reason":"Unregistered"})", true, "fresh-token-000000000",
       false, "reason=Unregistered\n"},
      {"400 with another reason", 400, R"({"reason":"PayloadEmpty"})", false, kToken, false,
       "[push] WARN: 推送失败 1->2 (ios): HTTP 400 {\"reason\":\"PayloadEmpty\"}\n"},
      {"500", 500, " oops \n", false, kToken, false, "[push] WARN: 推送失败 1->2 (ios): HTTP 500 oops\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay r;
    r.status = c.status;
    r.answer = c.answer;
    // The new token is stored while the 410 is still on its way. The clearing that follows names
    // the old token, no longer matches the row, and leaves the new one in place.
    if (c.tokenChangedMeanwhile) r.during = [] { (void)db::UpdateAppToken(2, "fresh-token-000000000", 3); };
    Configure(r.URL(), kKey);
    // Type 3 is iOS, the stored badge 4 goes out as 5, and preview 0 with "en-US" selects the
    // fixed English text.
    Device(2, kToken, 3, 4, 0, "en-US");
    auto svc = Service();
    // The live statistics belong to the process and carry over from case to case, unlike the
    // counters of a new service.
    stats::ResetForTest();
    kvtest::LogCapture log;
    svc->Push(1, 2, "Ann : hello", false);
    // Push only queues the work, so the requests, counts and log are complete only after this
    // wait.
    svc->WaitIdle();

    auto seen = r.Requests();
    ASSERT_EQ(seen.size(), 1u) << "nothing is retried";
    EXPECT_EQ(seen[0].path, "/v2/push");
    EXPECT_EQ(seen[0].contentType, "application/json");
    EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kKey);
    // Comparing the whole text also fixes the order of the fields. The sender's name is empty
    // because "Ann : hello" was replaced by a fixed text without a separator.
    EXPECT_EQ(seen[0].body, fmt::format(R"({{"platform":"ios","token":"{}","text":"You've got a message",)"
                                        R"("sendname":"","senduid":1,"recvuid":2,"badge":5,"mute":false}})",
                                        kToken));
    EXPECT_EQ(TokenOf(2), c.tokenAfter);
    EXPECT_EQ(Counts(svc->GetStats()),
              fmt::format("total 1 success {} failed {} dropped 0 load 0", c.success ? 1 : 0, c.success ? 0 : 1));
    stats::PushStats ps = stats::GetPushStats();
    EXPECT_EQ(ps.total_count, 1);
    EXPECT_EQ(ps.success_count + ps.failed_count, 1);
    EXPECT_EQ(ps.success_count, c.success ? 1 : 0);
    std::string text = log.Text();
    if (std::string(c.logged).empty()) {
      EXPECT_EQ(text, "");
    } else {
      // A search, not a comparison, as some rows give only the end of the expected line.
      EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
    EXPECT_EQ(text.find(kKey), std::string::npos);
    EXPECT_EQ(text.find(kToken), std::string::npos);
    EXPECT_EQ(stats::GetPushStats().current_load, 0);
  }
}

TEST_P(PushTest, TextsByDeviceSettings) {
  struct Case {
    int devType, preview;
    const char* lang;
    const char* text;
    const char* platform;
    const char* sentText;
    const char* sendname;
  };
  // Only preview 1 shows the message, so the row with 2 gets the fixed text. The first row has two
  // separators and splits at the first; the second begins with one and stays whole.
  const Case cases[] = {
      {7, 1, "", "Ann : hello : again", "android", "hello : again", "Ann"},
      {6, 1, "", " : starts with the separator", "android", " : starts with the separator", ""},
      {1, 1, "", "no separator", "ios", "no separator", ""},
      {4, 0, "ZH-Hant-TW", "Ann : hello", "ios", "您收到了一條消息", ""},
      {4, 0, "zh-HK", "Ann : hello", "ios", "您收到了一條消息", ""},
      {5, 0, "zh-Hans-CN", "Ann : hello", "ios", "您收到了一条消息", ""},
      {5, 0, "zh-CN", "Ann : hello", "ios", "您收到了一条消息", ""},
      {5, 2, "fr-FR", "Ann : hello", "ios", "You've got a message", ""},
  };
  auto svc = Service();
  uint32_t uid = 10;
  for (const auto& c : cases) Device(uid++, kToken, c.devType, 0, c.preview, c.lang);
  uid = 10;
  for (const auto& c : cases) svc->Push(1, uid++, c.text, true);
  svc->WaitIdle();
  auto seen = relay.Requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  // Up to 20 pushes are sent at once and may arrive in any order, so each body is matched to its
  // case by receiver: case i has uid 10 + i.
  std::map<uint32_t, std::string> byReceiver;
  for (const auto& s : seen) {
    auto v = comm::json::Decode(s.body);
    ASSERT_TRUE(v);
    byReceiver[static_cast<uint32_t>(v->Find("recvuid")->AsDouble())] = s.body;
  }
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(byReceiver[10 + i],
              fmt::format(R"({{"platform":"{}","token":"{}","text":"{}","sendname":"{}","senduid":1,"recvuid":{},)"
                          R"("badge":1,"mute":true}})",
                          c.platform, kToken, c.sentText, c.sendname, 10 + i));
  }
}

TEST_P(PushTest, FailuresWithoutAnAnswer) {
  Device(2, kToken, 6);
  {
    SCOPED_TRACE("relay slower than the time-out");
    // The client gives up after 300 ms, well before the relay answers at 1500 ms. The delay stays
    // set, which does not matter to the later blocks: they use another URL or send nothing.
    relay.delay = 1500ms;
    auto svc = Service(300ms);
    kvtest::LogCapture log;
    svc->Push(1, 2, "x", false);
    svc->WaitIdle();
    EXPECT_EQ(Counts(svc->GetStats()), "total 1 success 0 failed 1 dropped 0 load 0");
    EXPECT_EQ(log.Count("[push] WARN: 推送失败 1->2 (android): "), 1u) << log.Text();
    EXPECT_NE(log.Text().find("timed out"), std::string::npos) << log.Text();
    // Under load the time-out can pass before the request reaches the relay;
    // what matters is that a timed-out push is never sent again.
    EXPECT_LE(relay.Requests().size(), 1u) << "no second attempt";
    EXPECT_EQ(TokenOf(2), kToken);
  }
  {
    SCOPED_TRACE("relay down");
    // No relay was started on this port, so the push ends as a network failure and is logged as a
    // warning.
    Configure(fmt::format("https://127.0.0.1:{}/v2/push", kvtest::FreePort()), kKey);
    auto svc = Service();
    kvtest::LogCapture log;
    svc->Push(1, 2, "x", false);
    svc->WaitIdle();
    EXPECT_EQ(Counts(svc->GetStats()), "total 1 success 0 failed 1 dropped 0 load 0");
    EXPECT_EQ(log.Count("[push] WARN: 推送失败 1->2 (android): "), 1u) << log.Text();
  }
  {
    SCOPED_TRACE("unusable relay URL");
    // The client rejects this URL as a bad request, which sendPush logs as an error and not as a
    // warning.
    Configure("ftp://127.0.0.1/v2/push", kKey);
    auto svc = Service();
    kvtest::LogCapture log;
    svc->Push(1, 2, "x", false);
    svc->WaitIdle();
    EXPECT_EQ(Counts(svc->GetStats()), "total 1 success 0 failed 1 dropped 0 load 0");
    EXPECT_EQ(log.Count("[push] ERROR: 推送请求创建失败 1->2: "), 1u) << log.Text();
  }
  {
    SCOPED_TRACE("no key");
    // The spaces are trimmed away, which leaves no configured key.
    Configure(relay.URL(), "  ");
    auto svc = Service();
    // The time-out block may have left a request behind, so the later check compares with this
    // count and not with zero.
    size_t before = relay.Requests().size();
    kvtest::LogCapture log;
    // Three pushes through one service show that each is counted as failed while the warning
    // appears once.
    for (int i = 0; i < 3; ++i) svc->Push(1, 2, "x", false);
    svc->WaitIdle();
    EXPECT_EQ(Counts(svc->GetStats()), "total 3 success 0 failed 3 dropped 0 load 0");
    EXPECT_EQ(log.Count("[push] WARN: 推送密钥为空（http_push 的 defaultPushAPIKey，或 kestrovasvr.ini 的 [push] "
                        "api_key），推送全部计为失败\n"),
              1u)
        << log.Text();
    EXPECT_EQ(log.Count("\n"), 1u) << "logged once";
    EXPECT_EQ(relay.Requests().size(), before) << "no request without a key";
  }
}

TEST_P(PushTest, ReceiversWithoutADevice) {
  // Receiver 3 has a row with an empty token and receiver 2 has no row; both must end as "no
  // device".
  Device(3, "", 6);
  auto svc = Service();
  kvtest::LogCapture log;
  svc->Push(1, 2, "x", false);  // no row
  svc->Push(1, 3, "x", false);  // an empty token
  svc->WaitIdle();
  // Both pushes are in the total although neither succeeded nor failed.
  EXPECT_EQ(Counts(svc->GetStats()), "total 2 success 0 failed 0 dropped 0 load 0");
  EXPECT_EQ(stats::GetPushStats().no_device_count, 2);
  EXPECT_TRUE(relay.Requests().empty());
  EXPECT_EQ(log.Text(), "");
}

TEST_P(PushTest, AtMost2000InFlightAnd20AtOnce) {
  Device(2, kToken, 6);
  // Held requests keep their send slots, so the load cannot fall until Release and the figures
  // below stay still.
  relay.hold = true;
  auto svc = Service();
  kvtest::LogCapture log;
  for (int i = 0; i < 2000; ++i) svc->Push(1, 2, "x", false);
  // Once 20 requests have arrived, all slots are taken and the other 1980 pushes are waiting.
  // Checking earlier could find fewer than 20 busy.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return relay.Requests().size() == 20; }, 20s));
  svc->Push(1, 2, "x", false);  // the 2001st
  ServiceStats s = svc->GetStats();
  EXPECT_EQ(s.dropped, 1);
  // The extra push raised the load to 2001 and its drop brought it back to 2000.
  EXPECT_EQ(s.load, 2000);
  EXPECT_EQ(s.busy, 20);
  EXPECT_EQ(stats::GetPushStats().dropped_count, 1);
  EXPECT_EQ(stats::GetPushStats().current_load, 2000);
  EXPECT_EQ(stats::GetPushStats().max_workers, 20);
  // Gives a 21st request time to show up if the slot limit did not hold.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(relay.Requests().size(), 20u) << "the others wait for a slot";

  relay.Release();
  // Polling with a limit makes a stuck push fail the test and print its counts, where WaitIdle
  // alone would go on waiting.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return svc->GetStats().load == 0; }, 120s)) << Counts(svc->GetStats());
  svc->WaitIdle();
  // The total stays at 2000 because the dropped push never ran.
  EXPECT_EQ(Counts(svc->GetStats()), "total 2000 success 2000 failed 0 dropped 1 load 0");
  EXPECT_EQ(stats::GetPushStats().current_load, 0);
  EXPECT_EQ(relay.Requests().size(), 2000u);
  // Measured at the relay, so it checks the requests actually open together and not the service's
  // own busy figure.
  EXPECT_LE(relay.MaxAtOnce(), kWorkers);
  EXPECT_EQ(log.Text(), "") << "a drop is counted, not logged";
}

TEST(PushTexts, MaskAndPlatform) {
  // Twelve characters is the longest token masked completely; the 20-character one shows its first
  // 6 and last 4.
  EXPECT_EQ(maskToken("abcdefghijkl"), "***");  // 12 characters
  EXPECT_EQ(maskToken("abcdefghijklmnopqrst"), "abcdef...qrst");
  EXPECT_EQ(maskToken(""), "***");
  // The values 5 and 8 lie just outside the Android pair and fix both of its ends.
  for (int t : {0, 1, 2, 3, 4, 5, 8}) EXPECT_FALSE(isAndroidDevice(t)) << t;
  EXPECT_TRUE(isAndroidDevice(6));
  EXPECT_TRUE(isAndroidDevice(7));
  EXPECT_STREQ(platformName(true), "android");
  EXPECT_STREQ(platformName(false), "ios");
}

}  // namespace
}  // namespace push
