// Maintenance mode: one process-wide switch set from the console. Switching
// it on disconnects every Kernel client through the registered callback;
// while on, the client services refuse requests (their own checks).
#pragma once

#include <cstdint>
#include <functional>

namespace comm {

// Set once at start-up, before the modules start.
void RegisterMaintenanceCallback(std::function<void()> fn);
// On: flag, since = now, the callback (on the caller's thread), a log line;
// again when already on. Off: flag and since cleared, a log line.
void SetMaintenanceMode(bool on);
bool IsMaintenanceMode();
// Unix seconds of the last switch-on; 0 while off.
int64_t GetMaintenanceSince();

}  // namespace comm
