// Whole-process start-up and shut-down of kestrovasvr: a real run in a private
// folder with its own configuration on free loopback ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/sql/sql.h"
#include "tests/e2e/child_process.h"

namespace {

using namespace std::chrono_literals;

const std::string kProgram = std::string(KV_BIN_DIR) + "/kestrovasvr";

e2e::ChildOptions RunIn(const std::string& dir) {
  e2e::ChildOptions o;
  o.argv = {kProgram, "run"};
  o.cwd = dir;
  return o;
}

// A listening socket on 127.0.0.1:port (for the busy-port case); closed on
// destruction.
class Listener {
 public:
  explicit Listener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool Ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// The Kernel's test handshake (command 20230602, kind 7) on a real
// connection: the reply payload is C9 00 01 07 and seven zero bytes.
bool KernelAnswersTestPacket(int port) {
  int fd = e2e::ConnectLoopback(port);
  const uint8_t frame[25] = {25,   0,    0x1C, 0x1D, 0x1E, 0x1F, 0xCA, 0xB1, 0x34, 0x01, 0, 0, 0,
                             7,    0,    0,    0,    0,    0,    0,    0,    0x1F, 0x1E, 0x1D, 0x1C};
  bool ok = fd >= 0 && ::write(fd, frame, sizeof frame) == static_cast<ssize_t>(sizeof frame);
  uint8_t reply[25] = {};
  size_t got = 0;
  while (ok && got < sizeof reply) {
    ssize_t n = ::read(fd, reply + got, sizeof reply - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  const uint8_t payload[11] = {0xC9, 0, 1, 7, 0, 0, 0, 0, 0, 0, 0};
  return got == sizeof reply && reply[0] == 25 && std::equal(payload, payload + 11, reply + 10);
}

std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Rows of vorn_stats_daily for the date in the SQLite file; -1 when it cannot be read.
int64_t StatsRowsOf(const std::filesystem::path& file, const std::string& date) {
  platform::sql::ConnParams p;
  p.engine = platform::sql::Engine::SQLite;
  p.path = file.string();
  auto h = platform::sql::Handle::Open(p);
  if (!h) return -1;
  auto n = (*h)->QueryI64("SELECT COUNT(*) FROM vorn_stats_daily WHERE date = ?", {date});
  (*h)->Close();
  return n ? *n : -1;
}

TEST(StartUp, RunsPreparesTheDatabaseAndStopsGracefully) {
  e2e::TempDir dir;
  e2e::ServerPorts ports = e2e::FreeServerPorts();
  e2e::WriteServerConfig(dir.Path(), ports);

  e2e::ChildProcess child(RunIn(dir.Path()));
  ASSERT_TRUE(child.WaitForStdout("Manager URL", 20s)) << child.Stdout() << child.Stderr();
  ASSERT_TRUE(child.WaitForStdout(" / ", 5s)) << child.Stdout();
  // The banner names every configured port.
  for (int port : {ports.login, ports.kernel, ports.storage, ports.tarnwick, ports.repeater}) {
    EXPECT_NE(child.Stdout().find(fmt::format(" {} ", port)), std::string::npos) << port << "\n" << child.Stdout();
  }
  EXPECT_NE(child.Stdout().find(fmt::format("http://127.0.0.1:{}", ports.manager)), std::string::npos);
  // The data tree and the database exist before the banner.
  for (const char* sub : {"imdata/temp", "imdata/logs", "imdata/crash", "imdata/data", "imdata/cloud"}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir / sub)) << sub;
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "imdata/kestrova_office.db"));
  // The modules of this build listen on their ports.
  for (int port : {ports.login, ports.kernel, ports.repeater}) EXPECT_TRUE(e2e::AcceptsWithin(port, 5s)) << port;
  EXPECT_TRUE(KernelAnswersTestPacket(ports.kernel));

  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(15s), 0) << child.Stderr();
  for (int port : {ports.login, ports.kernel, ports.repeater}) EXPECT_FALSE(e2e::Accepts(port)) << port;
  const std::string& err = child.Stderr();
  EXPECT_NE(err.find("[DB] Successfully created index idx_recv_post"), std::string::npos) << err;
  // The last line: every supervised task ended within the stop wait.
  EXPECT_TRUE(err.ends_with("[Kestrova Server] INFO: All services stopped gracefully\n")) << err;
  // The database was closed: SQLite folds its write-ahead log back on close.
  EXPECT_FALSE(std::filesystem::exists(dir / "imdata/kestrova_office.db-wal"));
  // The stop saved today's statistics row (the collector's first save would
  // come ten minutes after the start).
  EXPECT_EQ(StatsRowsOf(dir / "imdata/kestrova_office.db", Today()), 1);

  // A second start on the same tree creates nothing anew.
  e2e::ChildProcess again(RunIn(dir.Path()));
  ASSERT_TRUE(again.WaitForStdout(" / ", 20s)) << again.Stdout() << again.Stderr();
  again.Signal(SIGINT);
  EXPECT_EQ(again.Wait(15s), 0);
  EXPECT_EQ(again.Stderr().find("Creating index"), std::string::npos) << again.Stderr();
}

// A stop that has clients mid-request says, service by service, that it
// waits for them, and ends as soon as they are gone.
TEST(StartUp, StopSaysWhatItWaitsFor) {
  e2e::TempDir dir;
  e2e::ServerPorts ports = e2e::FreeServerPorts();
  e2e::WriteServerConfig(dir.Path(), ports);
  e2e::ChildProcess child(RunIn(dir.Path()));
  ASSERT_TRUE(child.WaitForStdout(" / ", 20s)) << child.Stdout() << child.Stderr();

  // Requests whose bodies have not arrived, on two of the services: the
  // interim answer says the server has read the head and waits for the body,
  // so the stop finds a request under way.
  const std::string head =
      "POST /api/v12/test HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n";
  std::vector<int> clients;
  for (int port : {ports.login, ports.storage}) {
    int fd = e2e::ConnectLoopback(port);
    ASSERT_GE(fd, 0) << port;
    clients.push_back(fd);
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    std::string got;
    char buf[512];
    for (ssize_t n; got.find("\r\n\r\n") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
    }
    ASSERT_TRUE(got.starts_with("HTTP/1.1 100 Continue\r\n")) << port << ": " << got;
  }
  child.Signal(SIGINT);
  const std::string login = "[Login] INFO: stopping: waiting up to 5 s for 1 open connection\n";
  const std::string storage = "[Storage] INFO: stopping: waiting up to 3 s for 1 open connection\n";
  for (int i = 0; i < 200 && child.Stderr().find(login) == std::string::npos; ++i) child.Pump(50ms);
  EXPECT_NE(child.Stderr().find(login), std::string::npos) << child.Stderr();
  ::close(clients[0]);
  for (int i = 0; i < 200 && child.Stderr().find(storage) == std::string::npos; ++i) child.Pump(50ms);
  EXPECT_NE(child.Stderr().find(storage), std::string::npos) << child.Stderr();
  ::close(clients[1]);
  EXPECT_EQ(child.Wait(15s), 0) << child.Stderr();
  // Services with nothing open stop without a word.
  EXPECT_EQ(child.Stderr().find("[Manager] INFO: stopping"), std::string::npos) << child.Stderr();
  EXPECT_TRUE(child.Stderr().ends_with("[Kestrova Server] INFO: All services stopped gracefully\n")) << child.Stderr();
}

// Each configured port is probed in the order Manager, Kernel, Storage, Login,
// Tarnwick, Repeater; the first busy one ends the process before the database
// is opened.
TEST(StartUp, BusyPortEndsTheProcessBeforeTheDatabaseOpens) {
  struct Case {
    const char* name;
    int e2e::ServerPorts::*port;
  };
  const Case cases[] = {{"Login", &e2e::ServerPorts::login},
                        {"Manager", &e2e::ServerPorts::manager},
                        {"Repeater", &e2e::ServerPorts::repeater}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    e2e::ServerPorts ports = e2e::FreeServerPorts();
    e2e::WriteServerConfig(dir.Path(), ports);
    Listener busy(ports.*c.port);
    ASSERT_TRUE(busy.Ok());

    e2e::ChildResult r = e2e::RunChild(RunIn(dir.Path()));
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out, fmt::format("\n\033[31m[FAILED]\033[0m {} Service: Port \033[33m:{}\033[31m is already in use.\033[0m\n",
                                 c.name, ports.*c.port));
    EXPECT_FALSE(std::filesystem::exists(dir / "imdata/kestrova_office.db"));
  }
}

// Port 0 for the forum and the repeater: neither is probed, neither starts,
// and the banner has three columns.
TEST(StartUp, DisabledForumAndRepeaterAreNotProbed) {
  e2e::TempDir dir;
  e2e::ServerPorts ports = e2e::FreeServerPorts();
  ports.tarnwick = 0;
  ports.repeater = 0;
  e2e::WriteServerConfig(dir.Path(), ports);
  e2e::ChildProcess child(RunIn(dir.Path()));
  ASSERT_TRUE(child.WaitForStdout(" / ", 20s)) << child.Stdout() << child.Stderr();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(15s), 0);
  EXPECT_EQ(child.Stdout().find("Tarnwick"), std::string::npos) << child.Stdout();
  EXPECT_EQ(child.Stdout().find("Repeater"), std::string::npos);
  EXPECT_NE(child.Stdout().find("Storage"), std::string::npos);
}

TEST(StartUp, MissingConfigurationEndsTheProcess) {
  e2e::TempDir dir;
  e2e::ChildResult r = e2e::RunChild(RunIn(dir.Path()));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("加载配置文件失败 [config/kestrovasvr.ini]: "), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "imdata"));
}

}  // namespace
