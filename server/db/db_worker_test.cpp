#include "server/db/db_worker.h"

#include <gtest/gtest.h>

#include <thread>

#include "server/comm/safego.h"

namespace db {
namespace {

using namespace std::chrono_literals;

// A writer that left its body (it returned, or crashed: the member leaves on
// unwinding) waits out its supervisor's 3 s restart delay outside the body: a
// stop must not wait for that restart.
TEST(Workers, AStopDoesNotWaitForAWritersRestart) {
  WorkerLifecycle lc;
  auto g = lc.Start();
  ASSERT_TRUE(g);
  EXPECT_FALSE(lc.Start());
  std::atomic<int> runs{0};
  comm::SafeGoForever("TestWriter", [g, &runs] {
    WorkerGroup::Member m(*g);
    if (!m.entered) return;
    ++runs;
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
}

}  // namespace
}  // namespace db
