#include "server/comm/comm_clock.h"

#include <gtest/gtest.h>

namespace comm {
namespace {

using namespace std::chrono_literals;

// A test moves the wall and the steady clock independently; clearing the
// seam gives the system's clocks back.
TEST(Clock, TestSeam) {
  const TimePoint wall = std::chrono::sys_days{std::chrono::year{2030} / 1 / 2};
  const SteadyTime steady = SteadyTime(1000h);
  SetClockForTest([&] { return wall; });
  EXPECT_EQ(WallNow(), wall);
  EXPECT_NE(SteadyNow(), steady);
  SetClockForTest({}, [&] { return steady; });
  EXPECT_EQ(SteadyNow(), steady);
  EXPECT_NE(WallNow(), wall);
  SetClockForTest({});
  const auto before = std::chrono::system_clock::now();
  EXPECT_GE(WallNow(), before);
  EXPECT_LT(WallNow() - before, 1h);
}

}  // namespace
}  // namespace comm
