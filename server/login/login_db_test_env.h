// Fixture of the Login workers' tests: a fresh database of one engine with
// the schema of the run mode, a private base folder (configuration, data
// tree), the log writers, a Kernel and a Login server on loopback ports of
// this process, and small builders for users and messages. Requests go over
// real HTTP; compressed replies are decompressed for the checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "server/comm/comm.h"
#include "server/comm/comm_clock.h"
#include "server/comm/comm_convert.h"
#include "server/db/dao_group.h"
#include "server/db/dao_login.h"
#include "server/db/dao_message_group.h"
#include "server/db/dao_message_user.h"
#include "server/db/dao_operlog.h"
#include "server/db/dao_user.h"
#include "server/db/db_cache.h"
#include "server/db/db_test_env.h"
#include "server/kernel/kernel_test_client.h"
#include "server/kernel/kernel_test_util.h"
#include "server/login/login_test_env.h"
#include "server/login/utils/utils_state.h"

namespace login::testing {

// A reply as the client reads it: the JSON of a J or R body, or of the
// decompressed body of a compressed form.
struct Answer {
  int status = 0;
  std::string contentType;
  std::string oSize;           // X-O-Size
  std::string contentEncoding;
  std::string raw;             // the body as sent
  std::string text;            // the JSON text
  comm::Any json;
};

class LoginDBTest : public db::testenv::FreshDB {
 protected:
  // The run mode of the schema and the configuration.
  virtual int RunMode() const { return 0; }

  void SetUp() override {
    FreshDB::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    base_ = std::make_unique<BaseFolder>(Ini(""));
    CreateSchema(RunMode());
    // Post numbers and group tables cached for an earlier database of this
    // process do not hold here.
    db::InvalidateCaches();
    db::SetLogTimingsForTest({.tick = std::chrono::milliseconds(20),
                              .firstClean = std::chrono::hours(1),
                              .checkEvery = std::chrono::hours(1),
                              .passPause = std::chrono::milliseconds(1)});
    db::InitOperLog();
    ResetStateCacheForTest();
    kernel_ = std::make_unique<kvtest::RunningKernel>();
    login_ = std::make_unique<RunningLogin>();
  }

  void TearDown() override {
    clients_.clear();
    login_.reset();
    kernel_.reset();
    if (base_) db::testenv::StopLogWritersForTest();
    comm::SetClockForTest({});
    base_.reset();
    FreshDB::TearDown();
  }

  // The INI text with the fixture's run mode in front.
  std::string Ini(const std::string& more) const {
    return "[runtime]\nrun_mode = " + std::to_string(RunMode()) + "\n" + more;
  }
  // Replaces the configuration (the run mode stays the fixture's).
  void Configure(const std::string& more) { base_->Configure(Ini(more)); }

  Answer Post(std::string_view route, const comm::Any& body, hc::Headers headers = {}) {
    return PostText(route, comm::json::Encode(body).value_or(""), std::move(headers));
  }
  Answer PostText(std::string_view route, std::string text, hc::Headers headers = {}) {
    HttpReply r = PostJSON(login_->Port(), "/api/v12/" + std::string(route), std::move(text), std::move(headers));
    return Read(r);
  }
  static Answer Read(const HttpReply& r) {
    Answer a;
    a.status = r.status;
    a.contentType = std::string(r.Header("Content-Type"));
    a.oSize = std::string(r.Header("X-O-Size"));
    a.contentEncoding = std::string(r.Header("Content-Encoding"));
    a.raw = r.body;
    a.text = r.body;
    if (a.contentType == "application/octet-stream") {
      if (auto plain = comm::BrotliDecompress(r.body); plain && !plain->empty()) a.text = *plain;
    }
    auto v = comm::json::Decode(a.text, {.exactIntegers = true});
    if (v) a.json = std::move(*v);
    return a;
  }
  HttpReply Get(std::string_view path) { return Do(login_->Port(), "GET", path); }

  // The raw length a snapshot in Base64 announces (0 when there is none).
  // The formats differ in length; the order of the rows read for it may
  // differ between two builds on some engines.
  static uint32_t SnapshotRawLength(const std::string& base64) {
    auto bytes = platform::crypto::Base64Decode(base64);
    if (!bytes || bytes->size() < 4) return 0;
    const auto* b = reinterpret_cast<const uint8_t*>(bytes->data());
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }

  // One key of each row of a list, as JSON ("null" for a null list).
  static std::string Column(const comm::Any* list, const char* key) {
    if (!list) return "<absent>";
    if (list->IsNull()) return "null";
    comm::Any out = comm::Any::Array();
    for (const auto& row : list->Items()) out.push_back(*row.Find(key));
    return comm::json::Encode(out).value_or("");
  }

  // A user with this password (salted as registration does) and a rights
  // row with every default right.
  uint32_t AddUser(const std::string& account, const std::string& password = "pw", const std::string& name = "") {
    auto pw = comm::EncryptPassword(password);
    auto uid = db::CreateUser(account, name.empty() ? account : name, pw.hash, pw.salt, "");
    EXPECT_TRUE(uid) << uid.error().Text();
    if (!uid) return 0;
    EXPECT_FALSE(db::EnsureUserLimitExists(*uid));
    return *uid;
  }
  void SetRight(uint32_t uid, const std::string& column, int64_t value) {
    EXPECT_FALSE(db::UpdateUserLimitFields(uid, {{column, value}}));
  }

  struct Sent {
    uint64_t mid = 0;
    uint32_t sendPost = 0, recvPost = 0;
  };
  // A stored one-to-one message with its receiver's status row.
  Sent SendUser(uint32_t from, uint32_t to, const std::string& content = "hi") {
    Sent s;
    s.sendPost = db::GetNextPostMID(from);
    s.recvPost = db::GetNextPostMID(to);
    auto mid = db::SaveUserMessageData(from, to, s.sendPost, s.recvPost, content, 1700000000, 0);
    EXPECT_TRUE(mid) << mid.error().Text();
    s.mid = mid.value_or(0);
    EXPECT_FALSE(db::SaveUserMessageStatus(s.mid, from, to, 2));
    return s;
  }
  uint64_t SendGroup(uint32_t gid, uint32_t from, const std::string& content = "hi", const std::string& mention = "") {
    auto mid = db::SaveGroupMessageData(gid, from, content, mention, 1700000000, 0);
    EXPECT_TRUE(mid) << mid.error().Text();
    return mid.value_or(0);
  }
  uint32_t AddGroup(uint32_t owner, const std::vector<uint32_t>& members, uint64_t firstMID = 0) {
    auto gid = db::GroupCreate(owner, "g");
    EXPECT_TRUE(gid) << gid.error().Text();
    if (!gid) return 0;
    std::vector<uint32_t> all{owner};
    all.insert(all.end(), members.begin(), members.end());
    EXPECT_FALSE(db::BatchAddGroupMembers(*gid, all, firstMID));
    EXPECT_FALSE(db::PrepareGroupDataTable(*gid));
    return *gid;
  }

  // A Kernel client logged in as uid.
  kernel::testing::TestClient& Connect(uint32_t uid = 0) {
    clients_.push_back(std::make_unique<kernel::testing::TestClient>(kernel_->Port()));
    auto& c = *clients_.back();
    EXPECT_TRUE(c.Ok());
    if (uid != 0) c.Login(uid);
    return c;
  }

  // Waits for the login-log rows of the account to reach n.
  bool WaitLoginLogRows(const std::string& account, int64_t n) {
    return kvtest::WaitUntil([&] {
      auto c = h_->QueryI64("SELECT COUNT(*) FROM vorn_loginlog WHERE account = ?", {account});
      return c && *c >= n;
    });
  }

  std::unique_ptr<BaseFolder> base_;
  std::unique_ptr<kvtest::RunningKernel> kernel_;
  std::unique_ptr<RunningLogin> login_;
  std::vector<std::unique_ptr<kernel::testing::TestClient>> clients_;
};

// Every engine with a live server here, or SQLite alone.
#define KV_LOGIN_ALL_ENGINES(Fixture)                                                                         \
  INSTANTIATE_TEST_SUITE_P(Engines, Fixture, ::testing::ValuesIn(platform::sql::testenv::AllEngines()), \
                           ::db::testenv::EngineCaseName)
#define KV_LOGIN_SQLITE(Fixture)                                                                              \
  INSTANTIATE_TEST_SUITE_P(Engines, Fixture,                                                                  \
                           ::testing::Values(platform::sql::testenv::AllEngines().front()),                  \
                           ::db::testenv::EngineCaseName)

}  // namespace login::testing
