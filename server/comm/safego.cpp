/*
 * Runs task bodies on detached threads and turns an exception that escapes one into a log entry
 * and a panic record. One shared state object holds two independent pairs of mutex and condition
 * variable: one wakes sleeping tasks, the other guards the count of running ones. Shutdown raises
 * the flag, restart loops see it between runs and leave, and the falling count releases
 * WaitForShutdown.
 */
#include "server/comm/safego.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "server/comm/comm_log.h"
#include "server/comm/comm_textfmt.h"
#include "server/comm/panic.h"

namespace comm {
namespace {

// Shutdown signal: the flag is read lock-free; waits use the condition
// variable, which Shutdown and WakeWaiters broadcast on.
std::atomic<bool> gShutdown{false};

struct SyncState {
  std::mutex waitMu;
  std::condition_variable waitCv;
  std::mutex groupMu;  // the wait group
  std::condition_variable groupCv;
  long groupCount = 0;
};

// Never destroyed: detached tasks may still wait on it while the process
// exits, and destroying a condition variable with a waiter blocks.
SyncState& S() {
  static auto* s = new SyncState();
  return *s;
}

void RunRestartable(const std::string& name, const TaskFn& fn, std::chrono::nanoseconds delay) {
  const std::string pause = FormatDuration(delay);
  for (;;) {
    // Checked before the first run too: a SafeGo after Shutdown still starts a thread, but its
    // body does not run.
    if (IsShuttingDown()) return;
    UpdateModuleStartTime(name);
    bool crashed = false;
    try {
      fn();
    } catch (...) {
      crashed = true;
      // The exception is in flight only inside this catch block, so its text and stack are
      // collected here, before the restart decision.
      CaughtPanic p = CurrentPanic();
      Logf("!!! [{}] crashed !!!\nPanic: {}\nStack:\n{}", name, p.message, p.stack);
      AddPanicRecord(name, p.message, p.stack);
    }
    if (delay <= std::chrono::nanoseconds::zero()) {
      if (crashed) {
        Logf("[{}] stopped after crash, not restarted", name);
      } else {
        Logf("[{}] exited", name);
      }
      return;
    }
    // Comes before the log lines, so that a body that ended because of the shutdown does not
    // announce a restart that will not happen.
    if (IsShuttingDown()) return;
    if (crashed) {
      Logf("[{}] restarting in {} after crash", name, pause);
    } else {
      Logf("[{}] exited, restarting in {}", name, pause);
    }
    if (WaitOrShutdown(delay)) return;
  }
}

void WaitGroupAdd() {
  std::lock_guard lock(S().groupMu);
  ++S().groupCount;
}

void WaitGroupDone() {
  std::lock_guard lock(S().groupMu);
  if (--S().groupCount == 0) S().groupCv.notify_all();
}

}  // namespace

bool StartCountedTask(TaskFn fn) {
  // Counting first closes the gap in which WaitForShutdown could see zero although a thread is
  // about to run.
  WaitGroupAdd();
  try {
    std::thread([fn = std::move(fn)] {
      EnsureSignalStack();
      // An exception leaving fn would end the process through std::terminate, so SafeGo and
      // SafeGoTask pass bodies that catch for themselves.
      fn();
      WaitGroupDone();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    WaitGroupDone();
    LogError("comm", fmt::format("cannot start task: {}", e.what()));
    return false;
  }
}

void SafeGo(std::string name, TaskFn fn, std::chrono::nanoseconds delay) {
  StartCountedTask([name = std::move(name), fn = std::move(fn), delay] { RunRestartable(name, fn, delay); });
}

void SafeGoForever(std::string name, TaskFn fn) { SafeGo(std::move(name), std::move(fn), std::chrono::seconds(3)); }

void SafeGoTask(std::string name, TaskFn fn) {
  if (IsShuttingDown()) return;
  StartCountedTask([name = std::move(name), fn = std::move(fn)] { (void)SafeRun(name, fn); });
}

bool SafeGoUncountedTask(std::string name, TaskFn fn) {
  if (IsShuttingDown()) return false;
  try {
    std::thread([name = std::move(name), fn = std::move(fn)] {
      EnsureSignalStack();
      (void)SafeRun(name, fn);
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    LogError("comm", fmt::format("cannot start task: {}", e.what()));
    return false;
  }
}

Error SafeRun(std::string_view name, const TaskFn& fn) {
  try {
    fn();
    return {};
  } catch (...) {
    CaughtPanic p = CurrentPanic();
    Logf("!!! [{}] crashed during execution !!!\nPanic: {}\nStack:\n{}", name, p.message, p.stack);
    AddPanicRecord(std::string(name), p.message, p.stack);
    if (p.isError) return p.error;
    return Errorf("panic: {}", p.message);
  }
}

void Shutdown() {
  {
    // The flag changes under waitMu, so a waiter cannot test it, miss the change and then sleep
    // through the broadcast.
    std::lock_guard lock(S().waitMu);
    if (gShutdown.exchange(true)) return;
  }
  S().waitCv.notify_all();
}

bool IsShuttingDown() { return gShutdown.load(std::memory_order_acquire); }

bool WaitForShutdown(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(S().groupMu);
  return S().groupCv.wait_for(lock, timeout, [] { return S().groupCount == 0; });
}

bool WaitOrShutdown(std::chrono::nanoseconds d, const std::function<bool()>& wake) {
  std::unique_lock lock(S().waitMu);
  return S().waitCv.wait_for(lock, d, [&] { return gShutdown.load() || (wake && wake()); });
}

// The empty critical section orders this call against WaitOrShutdown. A waiter either has yet to
// evaluate wake and will see the new state, or is already asleep and gets the broadcast.
void WakeWaiters() {
  { std::lock_guard lock(S().waitMu); }
  S().waitCv.notify_all();
}

void ResetShutdownForTest() {
  std::lock_guard lock(S().waitMu);
  gShutdown.store(false);
}

}  // namespace comm
