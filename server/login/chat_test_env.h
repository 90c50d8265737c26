// Fixture of the message tests: a fresh database on each engine, a private
// base folder with the test's configuration, a Kernel and a Login server on
// loopback, Kernel clients logged in as the test's users, and a local HTTP
// receiver standing in for the push relay and the web hook.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/server.h"
#include "server/comm/comm_convert.h"
#include "server/db/db_cache.h"
#include "server/kernel/kernel_test_client.h"
#include "server/login/login_db_test_env.h"
#include "server/login/utils/utils_chat_dedup.h"
#include "server/push/push.h"
#include "server/webhook/webhook.h"

namespace login::testing {

using kvtest::Bytes;
using kernel::testing::TestClient;

// One request the receiver got.
struct Received {
  std::string path;
  std::string authorization;
  comm::Any body;
};

// A local HTTP server that records every POST and answers 200; one for the
// whole test process (the push client reads its endpoint once).
class FakeReceiver {
 public:
  static FakeReceiver& Get() {
    static auto* r = new FakeReceiver();
    return *r;
  }
  uint16_t Port() const { return server_->Port(); }
  std::vector<Received> Take(std::string_view path) {
    std::lock_guard lock(mu_);
    std::vector<Received> out, keep;
    for (auto& r : got_) (r.path == path ? out : keep).push_back(std::move(r));
    got_ = std::move(keep);
    return out;
  }

 private:
  FakeReceiver() {
    auto router = std::make_shared<platform::http::Router>();
    router->Post("/*", [this](platform::http::Request& req) {
      auto body = comm::json::Decode(req.Body(), {.exactIntegers = true});
      std::lock_guard lock(mu_);
      got_.push_back({req.Path(), std::string(req.Header("Authorization")), body ? *body : comm::Any()});
      return platform::http::Response::Json("{}");
    });
    server_ = std::make_unique<platform::http::Server>(router);
    EXPECT_TRUE(server_->Listen("127.0.0.1:0"));
  }
  std::unique_ptr<platform::http::Server> server_;
  std::mutex mu_;
  std::vector<Received> got_;
};

class ChatDB : public LoginDBTest {
 protected:
  void SetUp() override {
    LoginDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    DedupTableOf().Clear();  // claims made against an earlier database
    Configure("");
  }
  void TearDown() override {
    LoginDBTest::TearDown();
    webhook::Init();  // the hook of a test's configuration goes with it
  }

  // The configuration: the relay points at the fake receiver; extra adds
  // lines (switches, the hook).
  void Configure(const std::string& extra) {
    const uint16_t port = FakeReceiver::Get().Port();
    LoginDBTest::Configure("[push]\nurl = http://127.0.0.1:" + std::to_string(port) +
                           "/v2/push\napi_key = test-key\n" + extra);
    webhook::Init();
  }

  // A Kernel connection logged in as uid; its connection id in *connID.
  TestClient& Connect(uint32_t uid, uint32_t* connID = nullptr) {
    TestClient& c = LoginDBTest::Connect();
    uint32_t id = c.Login(uid);
    if (connID) *connID = id;
    return c;
  }

  comm::Any Send(const comm::Any& body) { return Post("kernel/data", body).json; }
  comm::Any Act(const comm::Any& body) { return Post("kernel/message/action", body).json; }

  // The frames of command cmd that each connected client got so far: a
  // closing notice goes to everyone after the operations under test, so
  // every frame they caused precedes it.
  std::map<const TestClient*, std::vector<Bytes>> Frames(uint32_t cmd) {
    static std::atomic<uint32_t> marker{2000000};
    uint32_t m = ++marker;
    kernel::BroadcastSyncDept(TestClient::Marker(m));
    std::map<const TestClient*, std::vector<Bytes>> got;
    for (auto& c : clients_) {
      auto& list = got[c.get()];
      for (auto& f : c->ReadUntilMarker(m))
        if (kvtest::FrameCmd(f) == cmd) list.push_back(std::move(f));
    }
    return got;
  }

  static uint64_t U64(const comm::Any& reply, std::string_view key) { return comm::GetUint64Value(reply, key); }
};

// Reads little-endian numbers at an offset of a frame's payload.
inline uint64_t PayloadLE(const Bytes& frame, size_t offset, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(frame.at(10 + offset + i)) << (8 * i);
  return v;
}

}  // namespace login::testing
