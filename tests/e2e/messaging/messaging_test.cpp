// Messaging end to end: a started kestrovasvr on each database engine, used
// by real clients of its HTTP API and its Kernel connections.
#include <gtest/gtest.h>

#include <memory>

#include "tests/e2e/chat_user.h"
#include "tests/e2e/kernel_client.h"
#include "tests/e2e/login_api.h"
#include "tests/e2e/test_server.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

class Messaging : public ::testing::TestWithParam<DbEngine> {
 protected:
  void SetUp() override {
    if (auto why = TestServer::Unavailable(GetParam())) GTEST_SKIP() << *why;
    ServerOptions o;
    o.engine = GetParam();
    Configure(o);
    server_ = std::make_unique<TestServer>(std::move(o));
    ASSERT_EQ(server_->Start(), "");
  }
  void TearDown() override {
    if (server_ && server_->Running()) {
      EXPECT_EQ(server_->Stop(), "");
    }
  }
  virtual void Configure(ServerOptions&) {}

  std::unique_ptr<KernelClient> Connect() {
    auto c = KernelClient::Connect(server_->Ports().kernel);
    EXPECT_NE(c, nullptr);
    return c;
  }

  std::unique_ptr<TestServer> server_;
};

// The test route answers its configuration in form J and the Kernel the test
// command; a restart keeps the ports and ends the old connections.
TEST_P(Messaging, ClientsReachTheTestRouteAndTheKernel) {
  LoginApi api(server_->Ports().login);
  ApiReply t = api.Call("test", {{"action", 42}});
  ASSERT_TRUE(t.Ok()) << t.fault;
  EXPECT_EQ(t.Int("code"), 200);
  EXPECT_EQ(t.Int("action"), 42);
  const json::value* cfg = t.Get("config");
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(JInt(*JGet(*cfg, "kernel_port")), server_->Ports().kernel);
  EXPECT_EQ(JInt(*JGet(*cfg, "data_port")), server_->Ports().storage);

  auto a = Connect();
  ASSERT_TRUE(a);
  wire::Test probe;
  probe.kind = 7;
  ASSERT_TRUE(a->Send(probe.Encode()));
  auto answer = a->WaitFor<wire::Test>(wire::kCmdTest, [](const wire::Test&) { return true; }, 10s);
  ASSERT_TRUE(answer) << a->DecodeFaults();
  EXPECT_EQ(answer->code, 201);
  EXPECT_EQ(answer->result, 1);
  EXPECT_EQ(answer->kind, 7);

  EXPECT_EQ(a->DecodeFaults(), "");

  // The same data and ports after a restart; the old connections are gone.
  ASSERT_EQ(server_->Restart(), "");
  EXPECT_TRUE(a->WaitClosed(10s));
  ApiReply again = api.Call("test", {{"action", 43}});
  ASSERT_TRUE(again.Ok()) << again.fault;
  EXPECT_EQ(again.Int("action"), 43);
}

INSTANTIATE_TEST_SUITE_P(On, Messaging,
                         ::testing::Values(DbEngine::SQLite, DbEngine::MariaDB, DbEngine::PostgreSQL),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

}  // namespace
}  // namespace e2e
