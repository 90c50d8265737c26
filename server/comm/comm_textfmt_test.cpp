/*
 * Pins the exact texts and integer results that the formatting functions must give, mostly as
 * tables of inputs and wanted values run through one loop per test. Cases that depend on local
 * time run inside WithZone, which changes the TZ variable of the whole process, so they must not
 * overlap with other threads that read the environment or local time. Exit and signal texts are
 * checked on the statuses of real forked children.
 */
#include "server/comm/comm_textfmt.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

namespace comm {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// One FormatFloat call and its text. x is a double even for 32-bit rows, so those pass a float
// already widened: 0.1f gives "0.1" with bits 32 but "0.10000000149011612" with bits 64.
struct FloatRow {
  double x;
  char fmt;
  int prec;
  int bits;
  const char* want;
};

// Fixed precision rounds the exact binary value, and exact ties go to the even digit: 2.5 with no
// decimals gives "2", and 1234.5 with 'e' and 3 gives "1.234e+03". 1.005 is stored slightly below
// its decimal form, so two decimals give "1.00". With 'g' and precision 3, 100 stays plain while
// 1234.5, whose exponent 3 reaches the precision, turns to exponent form.
TEST(TextFmt, FormatFloat) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const FloatRow rows[] = {
      {1e21, 'f', -1, 64, "1000000000000000000000"},
      {1.23456789e8, 'f', -1, 64, "123456789"},
      {1.0, 'f', -1, 64, "1"},
      {0.5, 'f', -1, 64, "0.5"},
      {1e-7, 'f', -1, 64, "0.0000001"},
      {-0.0, 'f', -1, 64, "-0"},
      {0.1 + 0.2, 'f', -1, 64, "0.30000000000000004"},
      {-123.456, 'f', -1, 64, "-123.456"},
      {0.1f, 'f', -1, 32, "0.1"},
      {0.1f, 'f', -1, 64, "0.10000000149011612"},
      {1.005, 'f', 2, 64, "1.00"},
      {2.5, 'f', 0, 64, "2"},
      {2.5, 'f', 3, 64, "2.500"},
      {1e21, 'e', -1, 64, "1e+21"},
      {123456, 'e', -1, 64, "1.23456e+05"},
      {0, 'e', -1, 64, "0e+00"},
      {1e-100, 'E', -1, 64, "1E-100"},
      {1234.5, 'e', 3, 64, "1.234e+03"},
      {1e6, 'g', -1, 64, "1e+06"},
      {100000, 'g', -1, 64, "100000"},
      {1e-5, 'g', -1, 64, "1e-05"},
      {0.0001, 'g', -1, 64, "0.0001"},
      {1.5, 'g', -1, 64, "1.5"},
      {0, 'g', -1, 64, "0"},
      {100, 'g', 3, 64, "100"},
      {1234.5, 'g', 3, 64, "1.23e+03"},
      {1.5, 'g', 5, 64, "1.5"},
      {nan, 'f', -1, 64, "NaN"},
      {inf, 'g', -1, 64, "+Inf"},
      {-inf, 'f', 2, 64, "-Inf"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(FormatFloat(r.x, r.fmt, r.prec, r.bits), r.want)
        << r.x << " '" << r.fmt << "' prec " << r.prec << " bits " << r.bits;
  }
  // a precision longer than the largest value's digits
  EXPECT_EQ(FormatFloat(1.7976931348623157e308, 'f', 2).size(), 309u + 3u);
}

// Covers both sides of the switch to exponent form: 1e20 and 0.000001 stay plain, 1e21 and 1e-7 do
// not. 9007199254740993 is 2^53+1, which the literal already rounds to 2^53; 16777217 is 2^24+1,
// which rounds to 16777216 only because bits is 32.
TEST(TextFmt, JsonFloat) {
  const std::tuple<double, int, const char*> rows[] = {
      {1e21, 64, "1e+21"},
      {1e20, 64, "100000000000000000000"},
      {1e-7, 64, "1e-7"},
      {0.000001, 64, "0.000001"},
      {100.0, 64, "100"},
      {-0.0, 64, "-0"},
      {0.0, 64, "0"},
      {1.5e-10, 64, "1.5e-10"},
      {-1e-100, 64, "-1e-100"},
      {5e-324, 64, "5e-324"},
      {1.7976931348623157e308, 64, "1.7976931348623157e+308"},
      {9007199254740993.0, 64, "9007199254740992"},
      {0.1, 32, "0.1"},
      {16777217.0, 32, "16777216"},
      {1e21, 32, "1e+21"},
      {3.14159274101257324, 32, "3.1415927"},
  };
  for (const auto& [x, bits, want] : rows) {
    // The leading bracket must survive, which shows that the number is appended and does not
    // replace the text.
    std::string out = "[";
    AppendJsonFloat(out, x, bits);
    EXPECT_EQ(out, std::string("[") + want) << x << " bits " << bits;
  }
}

TEST(TextFmt, FloatToInteger) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 2^63 is exact as a double and is the first value above the int64_t range. Its negative is
  // still in range and equals kMin64, so a valid input and an out-of-range one share that result.
  const double two63 = 9223372036854775808.0;
  const double two64 = 18446744073709551616.0;
  const std::pair<double, int64_t> i64[] = {
      {2.9, 2}, {-2.9, -2}, {-1.0, -1}, {1e300, kMin64}, {-1e300, kMin64},
      {nan, kMin64}, {two63, kMin64}, {-two63, kMin64}, {9007199254740992.0, 9007199254740992},
  };
  for (const auto& [x, want] : i64) EXPECT_EQ(F64ToI64(x), want) << x;

  const std::pair<double, uint64_t> u64[] = {
      {-1.0, kMaxU64}, {2.9, 2}, {two63, uint64_t{1} << 63}, {1.8e19, 18000000000000000000u},
      {two64, uint64_t{1} << 63}, {nan, uint64_t{1} << 63}, {1e300, uint64_t{1} << 63},
  };
  for (const auto& [x, want] : u64) EXPECT_EQ(F64ToU64(x), want) << x;

  // Only the low 32 bits survive: 4294967297 is 2^32+1 and gives 1. NaN and 1e300 first become
  // INT64_MIN, whose low half is zero.
  const std::pair<double, uint32_t> u32[] = {
      {-1.0, 4294967295u}, {4294967296.0, 0}, {4294967297.0, 1}, {1e300, 0}, {2.9, 2}, {nan, 0},
  };
  for (const auto& [x, want] : u32) EXPECT_EQ(F64ToU32(x), want) << x;

  // 2^31 fits in 64 bits, but its low half is 0x80000000, which reads as the smallest int32_t.
  EXPECT_EQ(F64ToI32(2147483648.0), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(F64ToI32(-1.0), -1);
}

TEST(TextFmt, FormatDuration) {
  // Below one second a single unit with a fraction is used; from one second on, the smaller units
  // stay even when zero, as in "1m0s". The kMin64 row matters because its magnitude, one more than
  // kMax64, does not fit in int64_t, so a plain negation would overflow.
  const std::pair<std::chrono::nanoseconds, const char*> rows[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {100ns, "100ns"},
      {999ns, "999ns"},
      {1000ns, "1\u00b5s"},
      {2us, "2\u00b5s"},
      {850us, "850\u00b5s"},
      {1500us, "1.5ms"},
      {500ms, "500ms"},
      {850200us, "850.2ms"},
      {123456789ns, "123.456789ms"},
      {3s, "3s"},
      {1500ms, "1.5s"},
      {1503ms, "1.503s"},
      {90s, "1m30s"},
      {60s, "1m0s"},
      {123500ms, "2m3.5s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s, "1h2m3s"},
      {-3s, "-3s"},
      {-1500us, "-1.5ms"},
      {std::chrono::nanoseconds(kMin64), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(kMax64), "2562047h47m16.854775807s"},
  };
  for (const auto& [d, want] : rows) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

// Runs fn with the process time zone set to tz, then restores it.
template <class F>
void WithZone(const char* tz, F fn) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer that getenv returned. Afterwards old
  // only tells whether TZ was set at all, because an unset TZ and an empty one select different
  // zones.
  std::string saved = old ? old : "";
  ::setenv("TZ", tz, 1);
  ::tzset();
  fn();
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// nanos counts forward from sec even before 1970, so FromUnix(-2, 500000000) lies 1.5 seconds
// before the epoch.
TimePoint FromUnix(int64_t sec, int64_t nanos = 0) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(sec) +
                                                                    std::chrono::nanoseconds(nanos)));
}

TEST(TextFmt, TimeTexts) {
  const TimePoint t = FromUnix(1740787509);  // 2025-03-01 00:05:09 UTC
  // The sign in a POSIX TZ string is reversed: "CST-8" is eight hours ahead of UTC, so 00:05:09
  // UTC reads 08:05:09.
  WithZone("CST-8", [&] {
    EXPECT_EQ(FormatRFC3339(t), "2025-03-01T08:05:09+08:00");
    EXPECT_EQ(FormatRFC3339(t, true), "2025-03-01T00:05:09Z");
    EXPECT_EQ(FormatRFC3339(FromUnix(1740787509, 500000000), true), "2025-03-01T00:05:09.5Z");
    EXPECT_EQ(FormatRFC3339(FromUnix(1740787509, 123456789)), "2025-03-01T08:05:09.123456789+08:00");
    // 10 ns is .000000010; the leading zeros must stay and only the last zero is dropped.
    EXPECT_EQ(FormatRFC3339(FromUnix(1740787509, 10)), "2025-03-01T08:05:09.00000001+08:00");
    // before 1970 the fraction still counts forward from the whole second
    EXPECT_EQ(FormatRFC3339(FromUnix(-2, 500000000), true), "1969-12-31T23:59:58.5Z");
    // The unset time keeps its fixed text with "Z" even though the local offset here is +08:00.
    EXPECT_EQ(FormatRFC3339(kZeroTime), "0001-01-01T00:00:00Z");

    const TimePoint ref = FromUnix(1136185445);  // 2006-01-02 07:04:05 UTC
    EXPECT_EQ(FormatLogTime(ref), "2006/01/02 15:04:05");
    EXPECT_EQ(FormatPanicTime(ref), "2006-01-02 15:04:05");
    EXPECT_EQ(FormatCrashStamp(ref), "20060102_150405");
  });
  // West of UTC by 3:30, so 00:05:09 falls back to 20:35:09 on the last day of February.
  WithZone("XYZ+3:30", [&] { EXPECT_EQ(FormatRFC3339(t), "2025-02-28T20:35:09-03:30"); });
  // a local zone at offset 0 is written as Z too
  WithZone("UTC0", [&] { EXPECT_EQ(FormatRFC3339(t), "2025-03-01T00:05:09Z"); });
}

// The parser reads back what the formatter writes, in any zone, and
// refuses texts that are not whole RFC 3339 times.
TEST(TextFmt, ParseRFC3339) {
  // The three instants cover no fraction, all nine digits, and a fraction before 1970.
  for (const TimePoint t : {FromUnix(1740787509), FromUnix(1740787509, 123456789), FromUnix(-2, 500000000)}) {
    for (const char* tz : {"CST-8", "XYZ+3:30", "UTC0"}) {
      WithZone(tz, [&] { EXPECT_EQ(ParseRFC3339(FormatRFC3339(t)), t) << FormatRFC3339(t); });
    }
    EXPECT_EQ(ParseRFC3339(FormatRFC3339(t, true)), t);
  }
  EXPECT_EQ(ParseRFC3339("2025-03-01t08:05:09+08:00"), FromUnix(1740787509));
  EXPECT_EQ(ParseRFC3339("2025-03-01T00:05:09z"), FromUnix(1740787509));
  // In order: empty, no time, no offset, a space for the "T", a day the month lacks, a point
  // without digits, an offset without a colon, hour 24, and text after the end.
  for (const char* bad : {"", "2025-03-01", "2025-03-01T00:05:09", "2025-03-01 00:05:09Z", "2025-02-30T00:00:00Z",
                          "2025-03-01T00:05:09.Z", "2025-03-01T00:05:09+0800", "2025-03-01T24:00:00Z",
                          "2025-03-01T00:05:09Zx"}) {
    EXPECT_EQ(ParseRFC3339(bad), std::nullopt) << bad;
  }
}

TEST(TextFmt, ErrorTexts) {
  EXPECT_EQ(PathError("open", "/x", ENOENT), "open /x: no such file or directory");
  EXPECT_EQ(PathError("mkdir", "/a b", EACCES), "mkdir /a b: permission denied");
  EXPECT_EQ(ExitStatusError(3), "exit status 3");

  // real child processes: a normal exit and a kill
  pid_t a = ::fork();
  // _exit leaves without running exit handlers or flushing the stdio buffers copied from the test
  // process, which would otherwise print them twice.
  if (a == 0) ::_exit(7);
  int st = 0;
  ASSERT_EQ(::waitpid(a, &st, 0), a);
  EXPECT_EQ(WaitStatusError(st), "exit status 7");

  pid_t b = ::fork();
  // The child waits in pause until the signal comes. SIGKILL cannot be caught or blocked, so the
  // status is the same even if it arrives before pause is reached.
  if (b == 0) {
    ::pause();
    ::_exit(0);
  }
  ::kill(b, SIGKILL);
  ASSERT_EQ(::waitpid(b, &st, 0), b);
  EXPECT_EQ(WaitStatusError(st), "signal: killed");
}

}  // namespace
}  // namespace comm
