#include "server/comm/comm_clock.h"

#include <atomic>
#include <mutex>

namespace comm {
namespace {

// The system clocks unless a test has set its own; the flag keeps the
// common path free of locks.
std::atomic<bool> gOverridden{false};
std::mutex gMu;
std::function<TimePoint()> gWall;
std::function<SteadyTime()> gSteady;

}  // namespace

TimePoint WallNow() {
  if (gOverridden.load(std::memory_order_acquire)) {
    std::lock_guard lock(gMu);
    if (gWall) return gWall();
  }
  return std::chrono::system_clock::now();
}

SteadyTime SteadyNow() {
  if (gOverridden.load(std::memory_order_acquire)) {
    std::lock_guard lock(gMu);
    if (gSteady) return gSteady();
  }
  return std::chrono::steady_clock::now();
}

void SetClockForTest(std::function<TimePoint()> wall, std::function<SteadyTime()> steady) {
  std::lock_guard lock(gMu);
  gWall = std::move(wall);
  gSteady = std::move(steady);
  gOverridden.store(gWall || gSteady, std::memory_order_release);
}

}  // namespace comm
