#include "server/db/db_worker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "server/comm/panic.h"
#include "server/comm/safego.h"

namespace db {
namespace {

using namespace std::chrono_literals;

// A writer that crashed waits out its supervisor's 3 s restart delay outside
// its body: a stop must not wait for that restart.
TEST(Workers, AStopDoesNotWaitForACrashedWritersRestart) {
  auto crashDir = std::filesystem::temp_directory_path() / ("kvworker-" + std::to_string(getpid()));
  comm::SetCrashDirForTest(crashDir.string());
  WorkerLifecycle lc;
  auto g = lc.Start();
  ASSERT_TRUE(g);
  EXPECT_FALSE(lc.Start());
  std::atomic<int> runs{0};
  comm::SafeGoForever("TestWriter", [g, &runs] {
    WorkerGroup::Member m(*g);
    if (!m.entered) return;
    ++runs;
    throw std::runtime_error("injected");
  });
  for (int i = 0; i < 500 && runs.load() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(runs.load(), 1);

  auto start = std::chrono::steady_clock::now();
  auto stopped = lc.Stop();
  ASSERT_EQ(stopped, g);
  EXPECT_TRUE(g->Stopped());
  g->WaitEnded();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(lc.Stop());
  EXPECT_TRUE(g->WaitStop(0ms));

  comm::Shutdown();
  EXPECT_TRUE(comm::WaitForShutdown(5s));
  comm::ResetShutdownForTest();
  EXPECT_EQ(runs.load(), 1);
  std::filesystem::remove_all(crashDir);
}

}  // namespace
}  // namespace db
