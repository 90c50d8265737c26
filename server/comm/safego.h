// Supervised tasks and the program-wide shutdown signal.
//
// Long-running background work runs as supervised tasks: an exception that
// escapes the body is caught, logged with its stack, recorded as a panic and
// the body is started again after a delay, until the program shuts down.
// One wait group counts every supervised task (module supervisors included),
// so that Stop can wait a bounded time for them all.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "server/comm/comm_error.h"

namespace comm {

using TaskFn = std::function<void()>;

// Starts the restartable task `name`: the body runs again `delay` after it
// returns or throws; a delay of 0 or less means it is not restarted.
void SafeGo(std::string name, TaskFn fn, std::chrono::nanoseconds delay);
// SafeGo with a 3 s restart delay.
void SafeGoForever(std::string name, TaskFn fn);
// Runs fn once in its own task (nothing after Shutdown).
void SafeGoTask(std::string name, TaskFn fn);
// SafeGoTask outside the wait group, for work that itself stops the server
// and waits for every counted task (a restart of the whole process): counted,
// it would wait for itself, or a lookup that may block past the stop wait). A
// panic is logged and recorded the same way. False when nothing was started
// (after Shutdown, or no thread could be made).
bool SafeGoUncountedTask(std::string name, TaskFn fn);
// Runs fn on the calling thread; a panic comes back as an error (the carried
// error for ErrorException, else "panic: <value>").
Error SafeRun(std::string_view name, const TaskFn& fn);

// Raises the shutdown signal (once; later calls do nothing).
void Shutdown();
bool IsShuttingDown();
// Waits until every supervised task has ended or the time-out passes; true
// when they all ended in time.
bool WaitForShutdown(std::chrono::nanoseconds timeout);

// Waits up to `d`, ending early when the shutdown signal is raised or when
// `wake` (if given) returns true. `wake` is evaluated under an internal lock:
// it must be quick and must not call back into this file. Whoever changes the
// state `wake` reads calls WakeWaiters afterwards. Returns true when the wait
// ended early.
bool WaitOrShutdown(std::chrono::nanoseconds d, const std::function<bool()>& wake = {});
void WakeWaiters();

// Runs fn on a new thread that counts in the wait group of supervised tasks
// (added before the thread exists, taken off after fn). False, with nothing
// counted, when no thread could be started. The building block of SafeGo and
// of the module supervisors; fn must not throw.
bool StartCountedTask(TaskFn fn);

// Tests only: lowers the shutdown signal again, so that one test process can
// exercise shutdown more than once.
void ResetShutdownForTest();

}  // namespace comm
