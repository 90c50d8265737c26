// The start-up port probe and running external programs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "server/comm/comm_error.h"

namespace comm {

// Opens a TCP listener on addr the way every listener of the server binds
// (platform::io::ListenTCP), and closes it again. When that fails, prints the
// "[FAILED] ... is already in use." line on stdout and ends the process with
// status 1.
void CheckPortAvailability(std::string_view addr, std::string_view name);

struct SpawnOptions {
  // Zero waits without limit; otherwise the program is killed (SIGKILL) when
  // it runs longer, and the error reads "signal: killed".
  std::chrono::milliseconds timeout{0};
  bool captureStdout = false;
  bool captureStderr = false;  // into the same output as stdout
  // Captured bytes kept; the rest is read and dropped.
  std::size_t maxOutput = std::size_t{8} << 20;
  // Return once the program has started (no capture, no time-out); it is
  // reaped in the background, and only a failure to start is an error.
  bool detach = false;
};

struct SpawnResult {
  Error err;           // empty on exit status 0
  int exitCode = -1;   // the program's exit status when it ran and exited (0 included); else -1
  std::string output;  // what was captured
};

// Runs argv[0] (looked up on PATH) with argv, without a shell. The child
// starts with an empty signal mask and default SIGPIPE; its standard input
// and any output not captured go to /dev/null. Errors: "exit status N",
// "signal: <name>", or the start failure.
SpawnResult Spawn(const std::vector<std::string>& argv, const SpawnOptions& opt = {});

// Spawn without capture; the error alone.
Error SpawnWait(const std::vector<std::string>& argv);

}  // namespace comm
