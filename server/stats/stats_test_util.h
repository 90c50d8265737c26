// The statistics' tests: a clock the test sets to local date-time texts in a
// fixed zone eight hours east of UTC (no daylight saving), so local/UTC
// mix-ups show.
#pragma once

#include <ctime>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "server/comm/comm_clock.h"
#include "server/kernel/online_stats.h"
#include "server/stats/stats.h"

namespace stats::testutil {

using TimePoint = std::chrono::system_clock::time_point;

// "2025-03-10 22:59:30" in the test zone.
inline TimePoint Local(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_TRUE(end && *end == '\0') << text;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(::mktime(&tm));
}

class TestClock {
 public:
  TestClock() {
    ::setenv("TZ", "KVT-8", 1);
    ::tzset();
    comm::SetClockForTest([this] { return TimePoint(std::chrono::seconds(now_.load())); });
  }
  ~TestClock() { comm::SetClockForTest({}); }
  void Set(const std::string& text) { now_.store(std::chrono::system_clock::to_time_t(Local(text))); }
  void Advance(std::chrono::seconds s) { now_.fetch_add(s.count()); }

 private:
  std::atomic<int64_t> now_{0};
};

// Statistics and online trackers as before Init, the clock at `start`.
inline void ResetAll(TestClock& clock, const std::string& start) {
  clock.Set(start);
  ResetForTest();
  kernel::ResetOnlineStatsForTest();
}

}  // namespace stats::testutil
