// The start-up port probe and running external programs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "server/comm/comm_error.h"

namespace comm {

// Opens a TCP listener on addr (":port", "ip:port" or "[ipv6]:port") the way
// every listener of the server binds, and closes it again. When that fails,
// prints the "[FAILED] ... is already in use." line on stdout and ends the
// process with status 1.
void CheckPortAvailability(std::string_view addr, std::string_view name);

// Binds and listens on addr: ":port" is the IPv6 any-address accepting IPv4
// too (0.0.0.0 without IPv6), with SO_REUSEADDR so that a port in TIME_WAIT
// is free. Returns a close-on-exec descriptor, or the error text
// "listen tcp <addr>: <syscall>: <reason>".
Result<int> ListenTCP(std::string_view addr, int backlog = 1024);

struct SpawnOptions {
  // Zero waits without limit; otherwise the program is killed (SIGKILL) when
  // it runs longer, and the error reads "signal: killed".
  std::chrono::milliseconds timeout{0};
  bool captureStdout = false;
  bool captureStderr = false;  // into the same output as stdout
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
