/*
 * Drives one full cycle, on twice and off once, and checks the callback count, the mode, its start
 * time and the log lines.
 */
#include "server/comm/comm_maintenance.h"

#include <gtest/gtest.h>

#include <ctime>

#include "server/comm/safego_test_util.h"

namespace {

TEST(Maintenance, SwitchingOnCallsBackEachTimeAndOffClearsSince) {
  kvtest::LogCapture log;
  int calls = 0;
  bool onDuringCallback = false;
  // The callback may look at the mode itself: it runs outside any lock.
  comm::RegisterMaintenanceCallback([&] {
    ++calls;
    onDuringCallback = comm::IsMaintenanceMode() && comm::GetMaintenanceSince() > 0;
  });

  int64_t before = std::time(nullptr);
  comm::SetMaintenanceMode(true);
  // Switching on again is not ignored: callback and log line come a second time, hence the counts
  // of 2.
  comm::SetMaintenanceMode(true);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(onDuringCallback);
  EXPECT_TRUE(comm::IsMaintenanceMode());
  EXPECT_GE(comm::GetMaintenanceSince(), before);
  // The clock is read before and after, so the check holds even when the second changes in
  // between.
  EXPECT_LE(comm::GetMaintenanceSince(), static_cast<int64_t>(std::time(nullptr)));

  comm::SetMaintenanceMode(false);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(comm::IsMaintenanceMode());
  EXPECT_EQ(comm::GetMaintenanceSince(), 0);
  EXPECT_EQ(log.Count("[Maintenance] INFO: Maintenance mode ENABLED - all client services blocked\n"), 2u);
  EXPECT_EQ(log.Count("[Maintenance] INFO: Maintenance mode DISABLED - services resumed\n"), 1u);
  // The lambda refers to locals of this test, so it must be replaced before they go.
  comm::RegisterMaintenanceCallback({});
}

}  // namespace
