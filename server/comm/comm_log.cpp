/*
 * Builds each log line in memory (time, blank, message, newline) and only then takes the mutex and
 * writes it, so the lock covers just the output. The level helpers and LogFatal end in LogLine;
 * LogFatal then leaves through Exit.
 */
#include "server/comm/comm_log.h"

#include "server/comm/comm_textfmt.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace comm {
namespace {

std::mutex gLogMu;
std::atomic<int> gLogFd{STDERR_FILENO};

}  // namespace

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A write may take only part of the bytes, so the loop goes on with the rest.
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::string LogTimeNow() { return FormatLogTime(std::chrono::system_clock::now()); }

void LogLine(std::string_view message) {
  std::string line = LogTimeNow();
  line += ' ';
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(gLogMu);
  WriteAll(gLogFd.load(), line);
}

void LogInfo(std::string_view module, std::string_view message) {
  LogLine(fmt::format("[{}] INFO: {}", module, message));
}
void LogWarn(std::string_view module, std::string_view message) {
  LogLine(fmt::format("[{}] WARN: {}", module, message));
}
void LogError(std::string_view module, std::string_view message) {
  LogLine(fmt::format("[{}] ERROR: {}", module, message));
}

void LogFatal(std::string_view message) {
  LogLine(message);
  Exit(1);
}

void Exit(int code) {
  // _exit does not flush stdio, so buffered output would be lost without this.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

void WriteStdout(std::string_view bytes) {
  // Earlier printf output would otherwise appear after these bytes, which bypass stdio.
  std::fflush(stdout);
  WriteAll(STDOUT_FILENO, bytes);
}

void SetLogFdForTest(int fd) { gLogFd.store(fd < 0 ? STDERR_FILENO : fd); }

}  // namespace comm
