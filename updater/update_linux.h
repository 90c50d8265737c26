// The parts of kvupdater that talk to the operating system: waiting for the
// old server process, running the service manager, and the clock the waits
// use. Nothing here links anything of the server.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/base/text.h"

namespace updater {

// strerror text with a lower-case first letter, as the rest of the messages
// read (platform/base/text.h).
using platform::base::ErrnoText;

// Every wait of the updater goes through here. The environment variable
// KVUPDATER_TEST_TIME_DIVISOR (1..1000) divides all waits, so tests can run
// the real program without its multi-second pauses.
std::chrono::milliseconds Scaled(std::chrono::milliseconds d);
void SleepFor(std::chrono::milliseconds d);

// Polls the process with signal 0 every 500 ms until it is gone or the
// time-out passes. Only "no such process" counts as gone: a process we may
// not signal is still running. Returns "" once gone, else "wait timeout".
std::string waitForProcess(pid_t pid, std::chrono::milliseconds timeout);

struct ProgramResult {
  std::string err;     // "" when the program ran and exited with status 0
  std::string output;  // what it printed (see RunProgram)
};

// Runs a program found on PATH directly (no shell) and waits for it.
// With combined set, standard error goes into output too; otherwise it is
// discarded. Errors read like "exec: "systemctl": executable file not found
// in $PATH" or "exit status 3".
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args, bool combined);

// Starts the unit through systemctl (falling back to `service`) and, after
// a systemctl start, waits until it reports "active": it asks after 2 s and,
// while the answer is "activating" or "reloading", again every second until
// 30 s after the start. It must then stay active for 10 s with the same main
// process and no restart counted (systemctl show). Returns "" when the
// service is up, else why not.
std::string startService(const std::string& name);

// systemctl restart (fallback `service <name> restart`); "" on success.
std::string restartService(const std::string& name);

}  // namespace updater
