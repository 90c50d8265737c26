// The web hook against a real receiver: the project's HTTP server on
// 127.0.0.1 inside the test.
#include "server/webhook/webhook.h"

#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/http/server.h"
#include "server/comm/background_pool.h"
#include "server/comm/safego_test_util.h"
#include "server/config/config.h"

namespace webhook {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

// What the receiver saw of one request.
struct Seen {
  std::string path, query, contentType, authorization, body;
};

// Answers every POST with `status` after `delay`, or holds it until
// Release() when hold is set.
class Receiver {
 public:
  Receiver() {
    auto router = std::make_shared<http::Router>();
    router->Post("/hook", [this](http::Request& q) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({q.Path(), q.RawQuery(), std::string(q.Header("Content-Type")),
                         std::string(q.Header("Authorization")), q.Body()});
      }
      if (hold) release_.wait();
      std::this_thread::sleep_for(delay);
      return status == 200 ? http::Response::Text(200, "ok") : http::Response::Empty(status);
    });
    srv_ = std::make_unique<http::Server>(router);
    auto ok = srv_->Listen("127.0.0.1:0");
    EXPECT_TRUE(ok) << (ok ? "" : ok.error());
  }
  ~Receiver() {
    Release();
    srv_->Shutdown(5s);
  }
  std::string URL(std::string_view userinfo = "", std::string_view query = "") const {
    return fmt::format("http://{}127.0.0.1:{}/hook{}", userinfo, srv_->Port(), query);
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void Release() {
    std::call_once(released_, [this] { promise_.set_value(); });
  }

  int status = 200;
  std::chrono::milliseconds delay{0};
  bool hold = false;

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::promise<void> promise_;
  std::shared_future<void> release_ = promise_.get_future().share();
  std::once_flag released_;
  std::unique_ptr<http::Server> srv_;
};

class WebhookTest : public ::testing::Test {
 protected:
  void SetUp() override { LoadConfig(""); }
  void TearDown() override { config::ResetForTest(); }

  void LoadConfig(const std::string& url, int timeout = 5) {
    kvtest::WriteFile(dir / "k.ini", fmt::format("[webhook]\nmessage_url = {}\ntimeout = {}\n", url, timeout));
    config::Load(dir / "k.ini");
  }

  kvtest::TempDir dir;
  comm::BackgroundPool jobs{"webhook", 4, 1000};
};

TEST_F(WebhookTest, ReceiverBehaviours) {
  struct Case {
    const char* name;
    int status;
    std::chrono::milliseconds delay;
    int timeout;  // [webhook] timeout, read at every call
    bool group;
    bool closedPort;
    const char* logged;  // "" = nothing
  };
  const Case cases[] = {
      {"200, one-to-one", 200, 0ms, 5, false, false, ""},
      {"200, group", 200, 0ms, 5, true, false, ""},
      {"204", 204, 0ms, 5, false, false, "[webhook] WARN: POST returned: 204 No Content\n"},
      {"500", 500, 0ms, 5, true, false, "[webhook] WARN: POST returned: 500 Internal Server Error\n"},
      {"slower than the time-out", 200, 1500ms, 1, false, false, "[webhook] WARN: POST failed: "},
      {"no limit (0)", 200, 300ms, 0, false, false, ""},
      {"closed port", 200, 0ms, 5, false, true, "[webhook] WARN: POST failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver rx;
    rx.status = c.status;
    rx.delay = c.delay;
    config::SetNoSave("webhook", "timeout", c.timeout);
    std::string url = c.closedPort ? fmt::format("http://127.0.0.1:{}/hook", kvtest::FreePort()) : rx.URL();
    MessageHook hook(url, jobs);
    kvtest::LogCapture log;
    int64_t before = std::time(nullptr);
    if (c.group) {
      hook.NotifyMessage(10, 0, 5);
    } else {
      hook.NotifyMessage(10, 20, 0);
    }
    int64_t after = std::time(nullptr);
    std::string text = log.Text();
    if (std::string(c.logged).empty()) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_NE(text.find(c.logged), std::string::npos) << text;
      EXPECT_EQ(log.Count("[webhook]"), 1u) << text;
    }
    if (c.delay > std::chrono::seconds(c.timeout) && c.timeout > 0) {
      EXPECT_NE(text.find("timed out"), std::string::npos) << text;
    }
    if (c.closedPort) continue;
    // Exactly one request, also after a failure: nothing is retried.
    auto seen = rx.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].contentType, "application/json");
    const std::string& body = seen[0].body;
    size_t colon = body.rfind(':');
    ASSERT_NE(colon, std::string::npos) << body;
    int64_t ts = std::atoll(body.c_str() + colon + 1);
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
    EXPECT_EQ(body, fmt::format(R"({{"from_uid":10,"to_uid":{},"group_gid":{},"timestamp":{}}})", c.group ? 0 : 20,
                                c.group ? 5 : 0, ts));
  }
}

TEST_F(WebhookTest, InitReadsTheURLOnceAndKeepsSecretsOutOfTheLog) {
  Receiver rx;
  {
    kvtest::LogCapture log;
    Init();  // no URL: off, nothing logged
    EXPECT_FALSE(Enabled());
    EXPECT_FALSE(QueueMessage(1, 2, 0));
    NotifyMessage(1, 2, 0);
    EXPECT_EQ(log.Text(), "");
    MessageHook off("", jobs);
    off.NotifyMessage(1, 2, 0);
    EXPECT_FALSE(off.QueueMessage(1, 2, 0));
  }
  EXPECT_TRUE(rx.Requests().empty());

  LoadConfig(rx.URL("hookuser:s3cret@", "?key=k3y#part"));
  kvtest::LogCapture log;
  Init();
  EXPECT_TRUE(Enabled());
  EXPECT_EQ(log.Count("[webhook] INFO: Message webhook enabled: " + rx.URL() + "\n"), 1u) << log.Text();
  // Read once: a later change of the setting does not move the hook.
  config::SetNoSave("webhook", "message_url", "http://127.0.0.1:1/elsewhere");
  rx.status = 403;
  NotifyMessage(7, 0, 3);
  ASSERT_TRUE(QueueMessage(7, 8, 0));
  ASSERT_TRUE(kvtest::WaitUntil([&] { return rx.Requests().size() == 2; }));
  for (const auto& s : rx.Requests()) {
    // The whole URL is used for the request.
    EXPECT_EQ(s.query, "key=k3y");
    EXPECT_EQ(s.authorization, "Basic aG9va3VzZXI6czNjcmV0");  // hookuser:s3cret
  }
  ASSERT_TRUE(kvtest::WaitUntil([&] { return log.Count("POST returned: 403 Forbidden") == 2; })) << log.Text();
  for (const char* secret : {"s3cret", "hookuser", "k3y", "part"}) {
    EXPECT_EQ(log.Text().find(secret), std::string::npos) << secret << " in " << log.Text();
  }
  config::SetNoSave("webhook", "message_url", "");
  Init();
  EXPECT_FALSE(Enabled());
}

TEST_F(WebhookTest, ReceiverThatNeverAnswersCostsCallersNothing) {
  Receiver rx;
  rx.hold = true;
  config::SetNoSave("webhook", "timeout", 0);  // no limit: the four threads stay busy
  MessageHook hook(rx.URL(), jobs);
  kvtest::LogCapture log;
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(hook.QueueMessage(i, 1, 0));
  ASSERT_TRUE(kvtest::WaitUntil([&] { return rx.Requests().size() == 4; }));
  int accepted = 0, dropped = 0;
  for (uint32_t i = 0; i < 1010; ++i) (hook.QueueMessage(100 + i, 1, 0) ? accepted : dropped)++;
  EXPECT_EQ(accepted, 1000);
  EXPECT_EQ(dropped, 10);
  EXPECT_EQ(jobs.Counters().dropped, 10u);
  EXPECT_EQ(log.Count("[webhook] WARN: background queue full (1000 waiting): job dropped (1 dropped so far)\n"), 1u)
      << log.Text();
  EXPECT_EQ(log.Count("[webhook]"), 1u);

  rx.Release();
  jobs.WaitIdle();
  EXPECT_EQ(rx.Requests().size(), 1004u);
}

TEST(WebhookURL, RedactURL) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://hooks.example.org/in/abc", "https://hooks.example.org/in/abc"},
      {"https://u:p@hooks.example.org:8443/in?token=t#f", "https://hooks.example.org:8443/in"},
      {"http://user@host/", "http://host/"},
      {"http://a@b@host/x", "http://host/x"},        // the last @ ends the user part
      {"http://host/path@x?y", "http://host/path@x"},  // an @ in the path is no user part
      {"http://u:p@host", "http://host"},
      {"host/x?secret", "host/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace webhook
