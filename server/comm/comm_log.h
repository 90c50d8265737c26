// The process logger and the end of the process.
//
// Every line goes to standard error as "2006/01/02 15:04:05 <message>\n" in
// local time, in one write(2) under a mutex, so lines of concurrent tasks never
// interleave. A message that already ends with "\n" gets no second one.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace comm {

// Writes one log line (prefix + message [+ "\n"]).
void LogLine(std::string_view message);

template <class... A>
void Logf(fmt::format_string<A...> f, A&&... args) {
  LogLine(fmt::format(f, std::forward<A>(args)...));
}

// "[module] INFO: message" and friends.
void LogInfo(std::string_view module, std::string_view message);
void LogWarn(std::string_view module, std::string_view message);
void LogError(std::string_view module, std::string_view message);

// Logs the line, then ends the process with status 1.
[[noreturn]] void LogFatal(std::string_view message);
template <class... A>
[[noreturn]] void LogFatalf(fmt::format_string<A...> f, A&&... args) {
  LogFatal(fmt::format(f, std::forward<A>(args)...));
}

// Ends the process: flushes stdout and stderr, then _exit(code). Every end of
// the process goes through here so that detached threads never race static
// destructors.
[[noreturn]] void Exit(int code);

// Writes all of s to fd with plain write(2) calls, retrying on EINTR and
// giving up on any other error. Async-signal-safe.
void WriteAll(int fd, std::string_view s);

// Writes bytes to standard output in one write (banner, "[FAILED]" line).
void WriteStdout(std::string_view bytes);

// Local time as "2006/01/02 15:04:05" (the log prefix without its blank).
std::string LogTimeNow();

// Redirects the logger to another descriptor (tests). -1 restores stderr.
void SetLogFdForTest(int fd);

}  // namespace comm
