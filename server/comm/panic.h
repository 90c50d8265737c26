// Panic records, crash files and module uptime.
//
// A "panic" is an exception that escapes a request, connection or supervised
// task. The catch site hands it to AddPanicRecord, which keeps the latest 50
// in memory for the console and writes each to a crash file in the data
// tree's crash folder. Fatal signals leave a crash file of the same layout.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/signal_stack.h"
#include "server/comm/comm_error.h"

namespace comm {

struct PanicRecord {
  int64_t ID = 0;
  std::string Time;  // local, "2006-01-02 15:04:05"
  std::string Module;
  std::string Message;
  std::string Stack;
};

inline constexpr size_t kPanicRingSize = 50;
inline constexpr size_t kCrashFolderCap = 100;

// Records one panic and writes its crash file in the background. Never fails.
void AddPanicRecord(std::string module, std::string message, std::string stack);
// The ring, newest first.
std::vector<PanicRecord> GetPanicRecords();

class Any;
// The console's JSON form: a list (never null) of {"id", "time", "module",
// "message", "stack"}.
Any PanicRecordsToAny(const std::vector<PanicRecord>& records);

// Start times of modules and supervised tasks, for the console's uptime.
void UpdateModuleStartTime(std::string_view name);
// Whole seconds since the last start of `name`; 0 when it never started.
int64_t GetModuleUptime(std::string_view name);

// Called as modules begin to serve a connection or request; nothing arms it.
inline void CheckAndPanic(std::string_view) {}

// What a catch block knows about the exception in flight: its text ("unknown
// exception" for foreign types), the stack of its throw site for Fault (else
// of the catch site), and the carried error for ErrorException.
struct CaughtPanic {
  std::string message;
  std::string stack;
  bool isError = false;  // the panic value was an error (ErrorException)
  Error error;
};
// Call only from inside a catch block.
CaughtPanic CurrentPanic();

// The crash report text of one panic.
std::string FormatCrashReport(std::string_view time, std::string_view module, std::string_view message,
                              std::string_view stack);

// Writes one crash report into `dir` now (creating the folder, trimming it
// to the cap, choosing a free name). AddPanicRecord does this in the
// background with GetCrashPath(); exposed for tests of the folder rules.
void WriteCrashFile(const std::string& dir, std::string_view time, std::string_view module,
                    std::string_view message, std::string_view stack);

// Tests: crash files of AddPanicRecord go to `dir` instead of the data
// tree's crash folder (empty restores that).
void SetCrashDirForTest(std::string dir);

// Installs the handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT: it
// writes "crash_<stamp>_signal.log" into `crashDir` (default: the data
// tree's crash folder at the time of this call) with async-signal-safe calls
// only, then re-raises the signal with its default action.
void InstallFatalSignalHandler(std::string crashDir = {});

// Gives the calling thread an alternate signal stack so the fatal-signal
// handler still runs after a stack overflow. Supervised threads call it on
// entry (the I/O core's threads have one from the start); later calls on the
// same thread do nothing.
using platform::base::EnsureSignalStack;

}  // namespace comm
