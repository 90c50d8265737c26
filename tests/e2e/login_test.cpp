// Whole-process tests of the Login service: a real kestrovasvr in a private
// folder answering the client API on its login port.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/httpclient/httpclient.h"
#include "tests/e2e/child_process.h"

namespace {

using namespace std::chrono_literals;
namespace hc = platform::httpclient;

e2e::ChildOptions RunIn(const std::string& dir) {
  e2e::ChildOptions o;
  o.argv = {std::string(KV_BIN_DIR) + "/kestrovasvr", "run"};
  o.cwd = dir;
  return o;
}

// The service answers its test route; a stop while a client holds a request
// it has only half sent still ends cleanly: the stop waits its bounded time
// for that request, then closes it.
TEST(LoginService, AnswersTheTestRouteAndStopsCleanlyWithAHalfSentRequest) {
  e2e::TempDir dir;
  e2e::ServerPorts ports = e2e::FreeServerPorts();
  e2e::WriteServerConfig(dir.Path(), ports);
  e2e::ChildProcess child(RunIn(dir.Path()));
  ASSERT_TRUE(child.WaitForStdout(" / ", 20s)) << child.Stdout() << child.Stderr();

  hc::Request req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}/api/v12/test", ports.login);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = R"({"action":42})";
  req.options.timeout = 10s;
  req.options.proxyFromEnv = false;
  auto r = hc::Do(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, fmt::format(R"({{"action":42,"code":200,"config":{{"data_addr":"","data_port":{},)"
                                 R"("kernel_addr":"","kernel_port":{},"run_mode":0,"ssl":false}}}})",
                                 ports.storage, ports.kernel));

  int fd = e2e::ConnectLoopback(ports.login);
  ASSERT_GE(fd, 0);
  const std::string half =
      "POST /api/v12/test HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
  ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(30s), 0) << child.Stderr();
  ::close(fd);
  EXPECT_NE(child.Stderr().find(fmt::format("Login Server starting on :{} (HTTP)", ports.login)), std::string::npos)
      << child.Stderr();
  EXPECT_TRUE(child.Stderr().ends_with("[Kestrova Server] INFO: All services stopped gracefully\n")) << child.Stderr();
  EXPECT_FALSE(e2e::Accepts(ports.login));
}

}  // namespace
