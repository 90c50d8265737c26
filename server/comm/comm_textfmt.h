// Number, duration, time and error texts exactly as the clients, the console
// and existing files read and write them: clients parse floats in their
// shortest round-trip form, the console shows durations as "1m30s", logs and
// crash files carry fixed time stamps, and error texts are lower-case
// "op path: reason" lines.
//
// Every float written as text, every float-to-integer conversion and every
// time or duration shown goes through here (integers read from text: see
// strconv.h); ad-hoc printf("%g") or raw casts are bugs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/text.h"
#include "server/comm/strconv.h"

namespace comm {

// ---- floats ----

// fmt: 'f' (no exponent), 'e'/'E' (d.ddde±dd), 'g'/'G' (%e for large or small
// exponents, else %f). prec -1 gives the fewest digits that read back exactly;
// otherwise the number of digits after the point ('f', 'e') or significant
// digits ('g'). bits 32 rounds as a 32-bit float. NaN, +Inf, -Inf as words.
std::string FormatFloat(double x, char fmt = 'f', int prec = -1, int bits = 64);

// The JSON number form: shortest digits, plain notation unless x != 0 and
// |x| < 1e-6 or |x| >= 1e21, exponent without a leading zero ("1e-7").
// The caller rejects NaN and infinities first.
void AppendJsonFloat(std::string& out, double x, int bits = 64);

// Float to integer conversions with the results clients already see (a raw
// cast is undefined outside the target range).
// NaN or outside [-2^63, 2^63): INT64_MIN; otherwise truncated toward zero.
int64_t F64ToI64(double x);
// Below 2^63: the bits of F64ToI64 (so -1.0 gives 2^64-1); [2^63, 2^64):
// truncated; otherwise (including NaN) 2^63.
uint64_t F64ToU64(double x);
// The low 32 bits of F64ToI64.
uint32_t F64ToU32(double x);
int32_t F64ToI32(double x);

// ---- durations and times ----

// "0s", "100ns", "2µs", "1.5ms", "1m30s", "1h0m0s", "-3s".
std::string FormatDuration(std::chrono::nanoseconds d);

using TimePoint = std::chrono::system_clock::time_point;

// Stands for "no time set"; written as "0001-01-01T00:00:00Z".
inline constexpr TimePoint kZeroTime = TimePoint::min();

// Local time texts.
std::string FormatLogTime(TimePoint t);    // "2006/01/02 15:04:05"
std::string FormatPanicTime(TimePoint t);  // "2006-01-02 15:04:05"
std::string FormatCrashStamp(TimePoint t); // "20060102_150405"

// "2006-01-02T15:04:05.999999999Z07:00": fraction only when not zero, with
// trailing zeros dropped; "Z" for a zero offset. Local time unless utc.
std::string FormatRFC3339(TimePoint t, bool utc = false);
void AppendRFC3339(std::string& out, TimePoint t, bool utc = false);
// Reads that form back, with any offset ("Z" or "z", "+08:00") and fraction
// (optional, up to nanoseconds); nullopt for anything else.
std::optional<TimePoint> ParseRFC3339(std::string_view s);

// ---- error texts ----

// strerror with its first letter lower-cased: "no such file or directory"
// (platform/base/text.h).
using platform::base::ErrnoText;
// "open /x: no such file or directory".
std::string PathError(std::string_view op, std::string_view path, int err);
// "exit status 3".
std::string ExitStatusError(int code);
// From a waitpid status: "exit status N" or "signal: killed" etc.
std::string WaitStatusError(int status);

}  // namespace comm
