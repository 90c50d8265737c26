// The process's clock: wall time for texts, stored times and calendar days;
// steady time for ages, lifetimes and elapsed times. Process-wide state that
// ages (statistics, the Login state cache, the console's tickets and
// sessions) reads its time here, so a test moves one clock for all of it.
// Objects a test builds itself take their own clock in their constructor
// instead (SessionStore, TicketStore, CleanupOptions).
#pragma once

#include <chrono>
#include <functional>

#include "server/comm/comm_textfmt.h"

namespace comm {

using SteadyTime = std::chrono::steady_clock::time_point;

TimePoint WallNow();
SteadyTime SteadyNow();

// Tests only: replaces the wall and the steady clock of the process (an
// empty function: the system's).
void SetClockForTest(std::function<TimePoint()> wall, std::function<SteadyTime()> steady = {});

}  // namespace comm
