/*
 * Runs the module manager against real loopback sockets. FakeModule serves a greeting on its port,
 * the fixture registers it with a fresh manager, and the tests drive starts, restarts and
 * shutdown, then check ports, run counters and the captured log. Supervisors run on tasks of their
 * own, so the tests poll with WaitUntil or ServesOn for what a task brings about. The shutdown
 * signal is shared by the process, so TearDown has to end the supervisors before it resets the
 * signal for the next test.
 */
#include "server/comm/module_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>

#include "server/comm/panic.h"
#include "server/comm/safego.h"
#include "server/comm/safego_test_util.h"

namespace {

using namespace std::chrono_literals;
using kvtest::FreePort;
using kvtest::LogCapture;
using kvtest::TempDir;
using kvtest::WaitUntil;

// Connects to 127.0.0.1:port and reads the greeting; "" when nothing answers.
std::string Ask(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // The kernel may complete a connection that the module has not accepted yet; after 2 s without
    // data recv gives up and the answer is "".
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) out.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Retries because StartModule returns before the module's own task has opened the port.
bool ServesOn(int port) {
  return WaitUntil([&] { return Ask(port) == "hello"; }, 5s);
}

// A stand-in network module: serves "hello" to every connection on the
// loopback port of its address until stopped.
struct FakeModule {
  std::atomic<int> port{0};
  std::atomic<bool> stop{false};
  std::atomic<int> starts{0};
  std::atomic<int> serving{0};  // concurrent runs of Start
  std::atomic<int> maxServing{0};
  std::function<void(int run)> onStart;  // may throw or return at once

  std::string Addr() const { return ":" + std::to_string(port.load()); }

  void Start(const std::string& addr) {
    int run = ++starts;
    // Clears the stop that ended the previous run; a restarted module would otherwise leave its
    // loop at once.
    stop = false;
    int now = ++serving;
    // Raises the maximum to now. A failed exchange reloads m, so the loop ends as soon as another
    // run has stored a value at least as high.
    for (int m = maxServing; now > m && !maxServing.compare_exchange_weak(m, now);) {
    }
    // Lowers the count on each way out, including a throw from onStart and the early return when
    // bind fails.
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{serving};
    // Runs before the socket is opened, so a throw here leaves no descriptor behind.
    if (onStart) onStart(run);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a later run bind the same port while closed connections of the earlier one still linger
    // in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Drops the leading colon: ":8080" gives 8080.
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(1))));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      return;  // like a module whose port is taken
    }
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      // Stop merely sets a flag, so the wait is cut to 10 ms to have the loop look at it even when
      // nobody connects.
      if (::poll(&p, 1, 10) <= 0) continue;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      (void)!::write(c, "hello", 5);
      ::close(c);
    }
    ::close(fd);
  }
  void Stop() { stop = true; }
};

class ModuleManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { comm::SetCrashDirForTest(crash_.Path()); }
  // The order matters: with the shutdown signal raised first, a supervisor whose module is stopped
  // ends instead of starting it again. The signal is reset after the wait, since a supervisor
  // still in its loop would otherwise miss it.
  void TearDown() override {
    comm::Shutdown();
    for (auto* m : modules_) m->Stop();
    bool ended = comm::WaitForShutdown(5s);
    EXPECT_TRUE(ended);
    comm::ResetShutdownForTest();
    comm::SetCrashDirForTest({});
    if (!ended) {
      (void)mgr_.release();  // a supervisor may still use it
    }
  }

  FakeModule& Add(const std::string& name, int port) {
    auto* m = new FakeModule();  // owned by fakes_ below
    fakes_.emplace_back(m);
    modules_.push_back(m);
    m->port = port;
    // The address is read from the fake at each call, so a test moves a module by changing its
    // port before the next start.
    mgr_->RegisterModule(
        name, [m](const std::string& addr) { m->Start(addr); }, [m] { m->Stop(); }, [m] { return m->Addr(); });
    return *m;
  }

  // Short waits keep the tests quick. The manager's messages have "3 秒" and "10 秒" as fixed text,
  // so the expected strings name those figures whatever is set here.
  comm::ModuleTimings timings_{.restartDelay = 100ms, .stopWait = 3s, .restartPause = 10ms};
  std::unique_ptr<comm::ModuleManager> mgr_ = std::make_unique<comm::ModuleManager>(timings_);
  std::vector<std::unique_ptr<FakeModule>> fakes_;
  std::vector<FakeModule*> modules_;
  TempDir crash_;
  LogCapture log_;
};

TEST_F(ModuleManagerTest, ServesAndComesBackAfterAThrowInStart) {
  auto& m = Add("Flaky", FreePort());
  // Run 1 throws and run 2 serves, hence the two starts expected below.
  m.onStart = [](int run) {
    if (run == 1) throw comm::Fault("listener exploded");
  };
  mgr_->StartModule("Flaky");
  ASSERT_TRUE(ServesOn(m.port));
  EXPECT_EQ(m.starts.load(), 2);
  std::string text = log_.Text();
  EXPECT_NE(text.find("!!! [Flaky] 模块崩溃 !!!\nPanic: listener exploded\nStack:\n#0 "), std::string::npos) << text;
  EXPECT_NE(text.find("[Flaky] 将在 3 秒后自动重启...\n"), std::string::npos);
  EXPECT_NE(text.find("[Flaky] 自动重启中...\n"), std::string::npos);
  auto recs = comm::GetPanicRecords();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.front().Module, "Flaky");
  EXPECT_EQ(recs.front().Message, "listener exploded");
}

TEST_F(ModuleManagerTest, RestartMovesTheModuleToItsNewPort) {
  auto& m = Add("Mover", FreePort());
  mgr_->StartModule("Mover");
  // Kept because m.port is overwritten before the old port is asked again.
  int oldPort = m.port;
  ASSERT_TRUE(ServesOn(oldPort));

  int newPort = FreePort();
  m.port = newPort;
  EXPECT_EQ(mgr_->RestartModule("Mover"), comm::Error());
  EXPECT_TRUE(ServesOn(newPort));
  EXPECT_EQ(Ask(oldPort), "");
  EXPECT_EQ(m.starts.load(), 2);
  // A peak of 1 shows that the old run had ended before the new one began.
  EXPECT_EQ(m.maxServing.load(), 1);
  std::string addr = ":" + std::to_string(newPort);
  EXPECT_TRUE(log_.Has("[ModuleManager] 开始热重启模块: Mover（新地址: " + addr + "）\n"));
  EXPECT_TRUE(log_.Has("[ModuleManager] 模块 Mover 已完全停止\n"));
  EXPECT_TRUE(log_.Has("[ModuleManager] 模块 Mover 热重启完成，监听: " + addr + "\n"));
  // The supervisor hands over right after its run returns, before it would log the retry line.
  EXPECT_FALSE(log_.Has("将在 3 秒后自动重启"));  // a hot restart is not an ordinary exit
}

TEST_F(ModuleManagerTest, SecondRestartWhileOneIsPendingIsRefused) {
  auto& m = Add("Busy", FreePort());
  std::promise<void> release;
  // Shared because the stop function is stored in a std::function, which needs a copyable
  // callable; a plain future cannot be copied.
  auto released = release.get_future().share();
  std::atomic<bool> stopCalled{false};
  // Registering the name again replaces the entry made by Add. It has to come before StartModule,
  // because a supervisor keeps the entry it was started with.
  mgr_->RegisterModule(
      "Busy", [&m](const std::string& addr) { m.Start(addr); },
      [&m, released, &stopCalled] {
        stopCalled = true;
        released.wait();  // a slow stop keeps the first restart pending
        m.Stop();
      },
      [&m] { return m.Addr(); });
  mgr_->StartModule("Busy");
  ASSERT_TRUE(ServesOn(m.port));

  auto first = std::async(std::launch::async, [&] { return mgr_->RestartModule("Busy"); });
  // The stop function runs after the restart has been marked as pending, so from here on a second
  // request must be refused.
  ASSERT_TRUE(WaitUntil([&] { return stopCalled.load(); }));
  EXPECT_EQ(mgr_->RestartModule("Busy"), comm::Error("模块 Busy 正在重启中，请稍后再试"));
  mgr_->StartModule("Busy");  // nor does a plain start slip in
  release.set_value();
  EXPECT_EQ(first.get(), comm::Error());
  EXPECT_TRUE(ServesOn(m.port));
  EXPECT_EQ(m.maxServing.load(), 1);
}

TEST_F(ModuleManagerTest, RefusalsAndStartsOfDisabledOrUnknownModules) {
  auto& zero = Add("Zero", 0);
  struct Case {
    std::string name;
    comm::Error want;
  } cases[] = {
      {"Nope", "模块未注册: Nope"},
      {"Zero", "模块 Zero 端口未配置（为 0），无法重启"},
  };
  for (const auto& c : cases) EXPECT_EQ(mgr_->RestartModule(c.name), c.want) << c.name;

  mgr_->StartModuleIfEnabled("Zero");
  mgr_->StartModuleIfEnabled("Nope");
  mgr_->StartModule("Nope");
  // Gives a supervisor started by mistake time to show up in the counter.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(zero.starts.load(), 0);
  EXPECT_EQ(log_.Count("[ModuleManager] 警告：模块未注册: Nope\n"), 1u);
  // The single match is StartModule's warning: refused restarts return their text as an Error, and
  // StartModuleIfEnabled skips both modules silently.
  EXPECT_EQ(log_.Count("模块"), 1u);  // nothing else was said
}

TEST_F(ModuleManagerTest, StartingTwiceKeepsOneSupervisor) {
  auto& m = Add("Once", FreePort());
  mgr_->StartModule("Once");
  mgr_->StartModule("Once");
  mgr_->StartModuleIfEnabled("Once");
  ASSERT_TRUE(ServesOn(m.port));
  std::this_thread::sleep_for(50ms);
  // The running count rises under the entry's lock before the task begins, so the later calls are
  // turned away however slowly the first task gets going.
  EXPECT_EQ(m.starts.load(), 1);
}

TEST_F(ModuleManagerTest, RestartOfANeverStartedModuleStartsItAtOnce) {
  // Far above the 2 s limit checked below, so a restart that waited for a supervisor that does not
  // exist would fail the test.
  timings_.stopWait = 10s;
  // The manager copies its timings and holds the registrations, so it is replaced before Add.
  mgr_ = std::make_unique<comm::ModuleManager>(timings_);
  auto& m = Add("Late", 0);
  mgr_->StartModuleIfEnabled("Late");  // port 0: not started
  m.port = FreePort();                 // the console enables it later
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(mgr_->RestartModule("Late"), comm::Error());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(ServesOn(m.port));
}

TEST_F(ModuleManagerTest, RestartDuringTheRetryWaitTakesOverAtOnce) {
  // With an hour to wait, a start within the test can come from the restart alone and not from the
  // ordinary retry.
  timings_.restartDelay = 1h;
  mgr_ = std::make_unique<comm::ModuleManager>(timings_);
  int busy = FreePort();
  // Someone else holds the port: the module's start returns at once.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(busy));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  auto& m = Add("Blocked", busy);
  mgr_->StartModule("Blocked");
  // This line shows that the first run has already failed on the taken port and the supervisor is
  // going into its wait.
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("[Blocked] 将在 3 秒后自动重启...\n"); }));
  m.port = FreePort();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(mgr_->RestartModule("Blocked"), comm::Error());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(ServesOn(m.port));
  EXPECT_EQ(m.maxServing.load(), 1);
  ::close(holder);
}

TEST_F(ModuleManagerTest, StopThatDoesNotEndTheModuleTimesOut) {
  timings_.stopWait = 100ms;
  mgr_ = std::make_unique<comm::ModuleManager>(timings_);
  auto& m = Add("Stuck", FreePort());
  // The empty stop function leaves the module serving, so no hand-over comes within the 100 ms.
  mgr_->RegisterModule(
      "Stuck", [&m](const std::string& addr) { m.Start(addr); }, [] {}, [&m] { return m.Addr(); });
  mgr_->StartModule("Stuck");
  ASSERT_TRUE(ServesOn(m.port));
  EXPECT_EQ(mgr_->RestartModule("Stuck"), comm::Error("等待模块 Stuck 停止超时（超过 10 秒）"));
  // The old run ending later is an ordinary exit: restarted after the delay.
  m.Stop();
  // The timeout has withdrawn the pending restart, so the supervisor finds nothing to hand over to
  // and takes its usual path: 100 ms of delay, then run 2.
  ASSERT_TRUE(WaitUntil([&] { return m.starts.load() == 2; }));
  EXPECT_TRUE(log_.Has("[Stuck] 将在 3 秒后自动重启...\n"));
  EXPECT_TRUE(ServesOn(m.port));
}

TEST_F(ModuleManagerTest, ShutdownDuringTheRetryWaitEndsTheSupervisor) {
  timings_.restartDelay = 1h;
  mgr_ = std::make_unique<comm::ModuleManager>(timings_);
  auto& m = Add("Quitter", FreePort());
  m.onStart = [](int) { throw std::runtime_error("no"); };
  mgr_->StartModule("Quitter");
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("[Quitter] 将在 3 秒后自动重启...\n"); }));
  comm::Shutdown();
  // Ending within 2 s of a one-hour delay shows that the signal cuts the wait short.
  EXPECT_TRUE(comm::WaitForShutdown(2s));
  EXPECT_FALSE(log_.Has("[Quitter] 自动重启中..."));
  EXPECT_EQ(m.starts.load(), 1);
}

}  // namespace
