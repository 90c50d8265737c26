/*
 * Keeps a process-wide switch in two atomics, so that asking for the mode takes no lock, while a
 * mutex guards only the callback that a switch-on runs.
 */
#include "server/comm/comm_maintenance.h"

#include <atomic>
#include <ctime>
#include <mutex>

#include "server/comm/comm_log.h"

namespace comm {
namespace {

// Read by every client request and new connection: lock-free.
std::atomic<uint32_t> gOn{0};
std::atomic<int64_t> gSince{0};

std::mutex gCallbackMu;
std::function<void()> gCallback;

}  // namespace

void RegisterMaintenanceCallback(std::function<void()> fn) {
  std::lock_guard lock(gCallbackMu);
  gCallback = std::move(fn);
}

void SetMaintenanceMode(bool on) {
  if (!on) {
    gOn.store(0);
    gSince.store(0);
    LogInfo("Maintenance", "Maintenance mode DISABLED - services resumed");
    return;
  }
  // Flag and time are set before the callback runs, so it, and a client that reconnects meanwhile,
  // already finds the mode on.
  gOn.store(1);
  gSince.store(static_cast<int64_t>(std::time(nullptr)));
  std::function<void()> cb;
  {
    std::lock_guard lock(gCallbackMu);
    // Running a copy lets the callback register another one without a deadlock.
    cb = gCallback;
  }
  if (cb) cb();  // outside the lock: it disconnects every client
  LogInfo("Maintenance", "Maintenance mode ENABLED - all client services blocked");
}

bool IsMaintenanceMode() { return gOn.load(std::memory_order_relaxed) != 0; }

int64_t GetMaintenanceSince() { return gSince.load(std::memory_order_relaxed); }

}  // namespace comm
