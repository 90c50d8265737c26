// The four HTTP services on their one skeleton: a stop that reaches a start
// while it is still setting up ends that start (no server comes up after
// the stop), and a module restart that meets a start in that state answers
// at once and leaves the module serving.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <ostream>
#include <string>

#include "server/comm/comm_dir.h"
#include "server/comm/comm_file.h"
#include "server/comm/http_middleware.h"
#include "server/comm/module_manager.h"
#include "server/comm/safego.h"
#include "server/comm/safego_test_util.h"
#include "server/config/config.h"
#include "server/login/svr_login.h"
#include "server/manager/svr_manager.h"
#include "server/storage/svr_storage.h"
#include "server/tarnwick/tarnwick_adapter.h"
#include "tarnwick/src/embed.h"

namespace {

using namespace std::chrono_literals;

struct Service {
  const char* name;
  void (*start)(const std::string&);
  void (*stop)();
  void (*setTestRoutes)(comm::RouteAdder);
  uint16_t (*port)();
};

const Service kServices[] = {
    {"Login", login::StartServer, login::StopServer, login::SetTestRoutes, login::ListenPort},
    {"Storage", storage::StartServer, storage::StopServer, storage::SetTestRoutes, storage::ListenPort},
    {"Manager", manager::StartServer, manager::StopServer, manager::SetTestRoutes, manager::ListenPort},
    // The forum listens on its configured port (0 here: any free one).
    {"Tarnwick", [](const std::string&) { tarnwick::InitTarnwick(); }, tarnwick::StopServer, tarnwick::SetTestRoutes,
     tarnwick::ListenPort},
};

void PrintTo(const Service& s, std::ostream* os) { *os << s.name; }

// Holds every start in its set-up (the service builds its route table there,
// and the test routes are part of it) until Release.
class SetUpLatch {
 public:
  comm::RouteAdder Adder() {
    return [this](platform::http::Router&) {
      std::unique_lock lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    };
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Declared after the futures of a test, so that a failed assertion never
  // leaves a start held while its future waits for it.
  struct ReleaseAtEnd {
    SetUpLatch& latch;
    ~ReleaseAtEnd() { latch.Release(); }
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
};

class HttpServices : public ::testing::TestWithParam<Service> {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(base_ / "config");
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(base_.Path());
    std::ofstream(base_ / "config/kestrovasvr.ini") << "[server]\ntarnwick_port = 0\n";
    config::Load(base_ / "config/kestrovasvr.ini");
    ASSERT_FALSE(comm::EnsureAllDirs());
    // The cloud-file migration has nothing to do in this tree.
    kvtest::WriteFile(comm::JoinClean(comm::GetCloudDataPath(), ".migrated"), "done\n");
  }
  void TearDown() override {
    GetParam().setTestRoutes({});
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    config::ResetForTest();
  }

  kvtest::TempDir base_;
  std::filesystem::path old_;
};

TEST_P(HttpServices, AStopWhileTheStartSetsUpEndsTheStart) {
  const Service& s = GetParam();
  SetUpLatch latch;
  s.setTestRoutes(latch.Adder());
  auto served = std::async(std::launch::async, [&] { s.start("127.0.0.1:0"); });
  SetUpLatch::ReleaseAtEnd release{latch};
  ASSERT_TRUE(latch.WaitEntered(1));
  s.stop();
  latch.Release();
  bool ended = served.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(ended) << s.name << " served on after its stop";
  if (!ended) {
    kvtest::WaitUntil([&] { return s.port() != 0; });
    s.stop();
  }
  served.wait();
  EXPECT_EQ(s.port(), 0);
}

// A stop that came while nothing ran is no stop for a later start.
TEST_P(HttpServices, AStopBeforeAnyStartLeavesTheNextStartServing) {
  const Service& s = GetParam();
  s.stop();
  auto served = std::async(std::launch::async, [&] { s.start("127.0.0.1:0"); });
  EXPECT_TRUE(kvtest::WaitUntil([&] { return s.port() != 0; }, 10s)) << s.name;
  s.stop();
  EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
  served.wait();
}

TEST_P(HttpServices, AModuleRestartDuringTheStartAnswersInTimeAndTheModuleServes) {
  const Service& s = GetParam();
  comm::ModuleManager modules({.restartDelay = 3s, .stopWait = 10s, .restartPause = 10ms});
  std::atomic<bool> stopped{false};
  modules.RegisterModule(
      s.name, s.start,
      [&] {
        s.stop();
        stopped = true;
      },
      [] { return std::string("127.0.0.1:0"); });
  SetUpLatch latch;
  s.setTestRoutes(latch.Adder());
  modules.StartModule(s.name);
  ASSERT_TRUE(latch.WaitEntered(1));

  auto restarted = std::async(std::launch::async, [&] { return modules.RestartModule(s.name); });
  SetUpLatch::ReleaseAtEnd release{latch};
  // The set-up goes on only once the restart's stop has reached it.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return stopped.load(); }, 10s));
  s.setTestRoutes({});
  latch.Release();
  ASSERT_EQ(restarted.wait_for(5s), std::future_status::ready) << s.name << ": the restart waited for its stop";
  EXPECT_FALSE(restarted.get()) << s.name;
  EXPECT_TRUE(kvtest::WaitUntil([&] { return s.port() != 0; }, 10s)) << s.name << " does not serve after the restart";

  comm::Shutdown();
  s.stop();
  EXPECT_TRUE(comm::WaitForShutdown(10s));
  comm::ResetShutdownForTest();
}

INSTANTIATE_TEST_SUITE_P(Each, HttpServices, ::testing::ValuesIn(kServices),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
