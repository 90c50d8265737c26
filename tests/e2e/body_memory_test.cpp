// What one JSON body may cost a running kestrovasvr: a body just under the
// 10 MiB cap that holds millions of values the route never reads raises the
// server's peak resident memory by a small multiple of the body's size, and
// the memory goes back once the requests are answered.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/e2e/login_api.h"
#include "tests/e2e/test_server.h"

namespace {

using namespace std::chrono_literals;

// A "Vm..." line of /proc/<pid>/status, in bytes.
int64_t StatusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  ADD_FAILURE() << "no " << field << " for process " << pid;
  return 0;
}

// Sets the peak back to the present resident size.
void ResetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  ASSERT_TRUE(out.flush()) << "cannot reset the peak of process " << pid;
}

TEST(BodyMemory, UnreadValuesCostAboutTheBodySize) {
  e2e::TestServer srv(e2e::ServerOptions{});
  ASSERT_EQ(srv.Start(), "");
  const pid_t pid = srv.Pid();
  ASSERT_TRUE(e2e::AcceptsWithin(srv.Ports().storage, 30s));

  // 5,000,000 zeros: 10,000,001 bytes of array, under the 10 MiB cap.
  std::string zeros = "[";
  zeros.reserve(10'000'100);
  for (int i = 0; i < 5'000'000; ++i) zeros += i ? ",0" : "0";
  zeros += "]";

  struct Case {
    const char* name;
    int port;
    std::string path;
    std::string body;
    std::string reply;  // a part of the answer that shows the route ran
  };
  const Case cases[] = {
      {"Login, an unread member", srv.Ports().login, "/api/v12/test", R"({"action":7,"x":)" + zeros + "}",
       R"("action":7)"},
      {"Login, an array for an object", srv.Ports().login, "/api/v12/test", zeros, R"("action":0)"},
      {"Login, nested arrays", srv.Ports().login, "/api/v12/test",
       R"({"action":8,"x":[)" + zeros.substr(0, 9'000'000) + "]]}", R"("action":8)"},
      {"Storage", srv.Ports().storage, "/api/v12/test", R"({"action":9,"x":)" + zeros + "}", R"("action":9)"},
  };
  // Warm up: the first request of each service sets up its workers.
  for (int port : {srv.Ports().login, srv.Ports().storage}) {
    e2e::LoginApi client(port);
    ASSERT_TRUE(client.Request("POST", "/api/v12/test", "application/json", R"({"action":1})"));
  }
  const int64_t before = StatusBytes(pid, "VmRSS");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::LoginApi client(c.port);
    ResetPeak(pid);
    const int64_t rss = StatusBytes(pid, "VmRSS");
    auto r = client.Request("POST", c.path, "application/json", c.body, 60s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_NE(r->body.find(c.reply), std::string::npos) << r->body;
    const int64_t rise = StatusBytes(pid, "VmHWM") - rss;
    EXPECT_LT(rise, 8 * static_cast<int64_t>(c.body.size())) << "peak rose by " << rise << " bytes";
    std::printf("%s: %zu bytes of body, peak %+.1f MB\n", c.name, c.body.size(), static_cast<double>(rise) / 1e6);
  }
  // Eight more in a row from one client: nothing stays behind.
  e2e::LoginApi client(srv.Ports().login);
  for (int i = 0; i < 8; ++i) {
    auto r = client.Request("POST", "/api/v12/test", "application/json", cases[0].body, 60s);
    ASSERT_TRUE(r) << r.error();
  }
  const int64_t after = StatusBytes(pid, "VmRSS");
  std::printf("resident before %.1f MB, after eight more %.1f MB\n", static_cast<double>(before) / 1e6,
              static_cast<double>(after) / 1e6);
  EXPECT_LT(after - before, 4 * static_cast<int64_t>(zeros.size())) << before << " -> " << after;
  EXPECT_EQ(srv.Stop(), "");
}

}  // namespace
