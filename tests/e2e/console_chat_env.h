// Fixture of the console's whole-process tests that need chat users: a
// kestrovasvr of its own on SQLite (office mode unless told), the console
// signed in over loopback HTTP, chat users registered and logged in to the
// Kernel, and the server's database file read beside it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/sql/sql.h"
#include "tests/e2e/chat_user.h"
#include "tests/e2e/console_test_util.h"
#include "tests/e2e/kernel_client.h"
#include "tests/e2e/test_server.h"

namespace e2e {

// One refused request: its answer is {"status":"error","message":message}.
struct RouteFailure {
  const char* method;
  const char* path;
  std::string body;
  int status;
  const char* message;
};

// Start must run before the other members are used: server_ and db_ stay null until then. It
// leaves an admin session in token_, which Do then attaches to each request.
class ConsoleChatTest : public ::testing::Test {
 protected:
  // Order matters here: the port must accept before the password file is read, and the login goes
  // out without an Authorization header because token_ is still empty. A failed ASSERT only leaves
  // Start, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test.
  void Start(ServerOptions o = {}) {
    server_ = std::make_unique<TestServer>(std::move(o));
    ASSERT_EQ(server_->Start(), "");
    ASSERT_TRUE(AcceptsWithin(server_->Ports().manager, std::chrono::seconds(10)));
    std::string password = ReadFile(server_->Folder() + "/imdata/initial-admin-password");
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    Reply r = Do("POST", "/api/auth/login", boost::json::serialize(boost::json::object{{"username", "admin"}, {"password", password}}));
    ASSERT_EQ(r.status, 200) << r.body;
    token_ = r.Text("token");
    ASSERT_FALSE(token_.empty());
    platform::sql::ConnParams p;
    p.engine = platform::sql::Engine::SQLite;
    p.path = server_->Folder() + "/imdata/kestrova_office.db";
    auto h = platform::sql::Handle::Open(p);
    ASSERT_TRUE(h) << h.error().Text();
    db_ = *h;
  }
  // Closes the database handle before stopping the server. A server the test has already stopped
  // is skipped, and a Stop that reports an error fails the test.
  void TearDown() override {
    if (db_) db_->Close();
    if (server_ && server_->Running()) {
      EXPECT_EQ(server_->Stop(), "");
    }
  }

  Reply Do(std::string method, std::string_view path, std::string body = "") {
    hc::Headers headers;
    if (!token_.empty()) headers.push_back({"Authorization", "Bearer " + token_});
    return HttpDo(std::move(method), fmt::format("http://127.0.0.1:{}{}", server_->Ports().manager, path),
                  std::move(body), std::move(headers));
  }
  Reply Get(std::string_view path) { return Do("GET", path); }
  Reply Post(std::string_view path, const boost::json::value& body) { return Do("POST", path, boost::json::serialize(body)); }

  // Gives nullptr after a non-fatal failure, so the test goes on and must check the pointer before
  // using it.
  std::unique_ptr<User> NewUser(const std::string& account) {
    auto u = std::make_unique<User>(*server_, account);
    if (auto err = u->RegisterAndLogin(); !err.empty()) {
      ADD_FAILURE() << account << ": " << err;
      return nullptr;
    }
    return u;
  }
  KernelClient* Connect(User& u) {
    std::string err;
    KernelClient* c = u.Connect(1, &err);
    EXPECT_NE(c, nullptr) << u.Account() << ": " << err;
    return c;
  }

  // A failed query records a failure and gives -1, which no row count can equal.
  int64_t Count(const std::string& sql, const platform::sql::Args& args = {}) {
    auto n = db_->QueryI64(sql, args);
    EXPECT_TRUE(n) << sql << ": " << n.error().Text();
    return n.value_or(-1);
  }
  void Exec(const std::string& sql, const platform::sql::Args& args = {}) {
    auto r = db_->Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }
  // Polls up to 300 times with 20 ms pauses, about 6 seconds, for a record that may not be written
  // yet. The highest rid wins, and an older record of the same action ends the wait at once.
  std::string OperNewValue(int action) {
    for (int i = 0; i < 300; ++i) {
      auto row = db_->QueryRow("SELECT new_value FROM vorn_operlog WHERE action = ? ORDER BY rid DESC", {action});
      if (row) return row->Text(size_t{0});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no operation record " << action;
    return {};
  }

  // Null stands for a body that is not a JSON object, a missing "data" member and a "data" that is
  // itself null.
  static boost::json::value Data(const Reply& r) {
    boost::json::value v = r.Json();
    if (!v.is_object() || !v.as_object().contains("data")) return nullptr;
    return v.as_object().at("data");
  }
  // Sends the cases in order under the current session; the trace names the request in each
  // failure, since the checks themselves show only the reply.
  void ExpectFailures(const std::vector<RouteFailure>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
      ExpectError(Do(c.method, c.path, c.body), c.status, c.message);
    }
  }
  // Expects {"status":"error","message":message} with the status.
  static void ExpectError(const Reply& r, int status, std::string_view message) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.Text("status"), "error") << r.body;
    EXPECT_EQ(r.Text("message"), message) << r.body;
  }


  std::unique_ptr<TestServer> server_;
  // Opened by Start on the server's own SQLite file, so queries see what the running server has
  // committed.
  std::shared_ptr<platform::sql::Handle> db_;
  std::string token_;
};

}  // namespace e2e
