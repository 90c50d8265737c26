/*
 * Turns numbers, durations, times and system errors into fixed text forms, and parses RFC 3339
 * times back. Floats go through std::to_chars into a Digits value, and FmtF or FmtE lays those
 * digits out with or without an exponent. Durations are written from the end of a buffer towards
 * its start. Times are first split into calendar fields and nanoseconds by Break, which the log
 * stamps and RFC 3339 output share.
 */
#include "server/comm/comm_textfmt.h"

#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace comm {

// ---------------------------------------------------------------- floats

namespace {

// Decimal digits d[0..] with the point after dp digits; zero has no digits.
struct Digits {
  char d[40];
  int nd = 0;
  int dp = 0;
};

// Parses to_chars' scientific output ("-1.25e+08") into digits, dropping
// trailing zeros.
Digits FromScientific(const char* p, const char* end) {
  // For "1.25e+08" the digits are 125 and dp is 8 + 1 = 9, that is 125000000.
  Digits g;
  if (p < end && *p == '-') ++p;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') g.d[g.nd++] = *p;
  }
  int exp = 0;
  // from_chars does not accept a leading '+', so it is skipped; a '-' is left for it to read.
  if (p < end) std::from_chars(p + 1 + (p[1] == '+'), end, exp);
  while (g.nd > 0 && g.d[g.nd - 1] == '0') --g.nd;
  g.dp = g.nd == 0 ? 0 : exp + 1;
  return g;
}

// Shortest digits that read back as x (as a 32-bit float when bits is 32).
Digits ShortestDigits(double x, int bits) {
  char buf[64];
  auto res = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(x), std::chars_format::scientific)
                        : std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  return FromScientific(buf, res.ptr);
}

// x rounded to n significant digits.
Digits RoundedDigits(double x, int n) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, std::max(n - 1, 0));
  return FromScientific(buf, res.ptr);
}

// Writes g without exponent and with prec decimals, filling with zeros on both sides. Digits 125
// with dp 9 give "125" and six zeros; with dp -2 and prec 5, the first two decimals fall before
// the digits and give "0.00125". It never rounds: digits beyond prec are cut.
void FmtF(std::string& out, const Digits& g, int prec) {
  if (g.dp > 0) {
    int m = std::min(g.nd, g.dp);
    out.append(g.d, static_cast<size_t>(m));
    out.append(static_cast<size_t>(g.dp - m), '0');
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      int j = g.dp + i - 1;
      out += (j >= 0 && j < g.nd) ? g.d[j] : '0';
    }
  }
}

// Writes one digit, prec decimals and an exponent of at least two digits. With one digit before
// the point the exponent is dp - 1, so 125 with dp 9 and prec 2 becomes "1.25e+08".
void FmtE(std::string& out, const Digits& g, int prec, char e) {
  out += g.nd != 0 ? g.d[0] : '0';
  if (prec > 0) {
    out += '.';
    int i = 1;
    int m = std::min(g.nd, prec + 1);
    if (i < m) {
      out.append(g.d + i, static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += e;
  int exp = g.nd == 0 ? 0 : g.dp - 1;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  if (exp >= 100) out += static_cast<char>('0' + exp / 100);
  out += static_cast<char>('0' + exp / 10 % 10);
  out += static_cast<char>('0' + exp % 10);
}

}  // namespace

// A negative prec asks for the shortest digits that read back as the same value. The sign is
// written once here and the rest works on the absolute value, so negative zero keeps its '-'.
std::string FormatFloat(double x, char fmt, int prec, int bits) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  if (bits == 32) x = static_cast<float>(x);
  std::string out;
  if (std::signbit(x)) out += '-';
  const double ax = std::fabs(x);
  const bool shortest = prec < 0;

  switch (fmt) {
    case 'f':
    case 'e':
    case 'E':
      if (shortest) {
        Digits g = ShortestDigits(ax, bits);
        if (fmt == 'f') {
          FmtF(out, g, std::max(g.nd - g.dp, 0));
        } else {
          FmtE(out, g, g.nd - 1, fmt);
        }
      } else {
        // the largest double has 309 integer digits
        std::string buf(static_cast<size_t>(prec) + 330, '\0');
        // Unlike the Digits route, to_chars rounds to prec here and keeps trailing zeros.
        auto res = std::to_chars(buf.data(), buf.data() + buf.size(), ax,
                                 fmt == 'f' ? std::chars_format::fixed : std::chars_format::scientific, prec);
        buf.resize(static_cast<size_t>(res.ptr - buf.data()));
        if (fmt == 'E') std::replace(buf.begin(), buf.end(), 'e', 'E');
        out += buf;
      }
      return out;
    case 'g':
    case 'G': {
      Digits g;
      int eprec;
      if (shortest) {
        g = ShortestDigits(ax, bits);
        prec = g.nd;
        // Only the choice of form uses 6: 100000 has exponent 5 and stays plain, while 1234567 has
        // exponent 6 and becomes "1.234567e+06".
        eprec = 6;
      } else {
        if (prec == 0) prec = 1;
        g = RoundedDigits(ax, prec);
        eprec = prec;
        // This cannot force the exponent form: with nd >= dp, the exponent dp - 1 stays below nd.
        if (eprec > g.nd && g.nd >= g.dp) eprec = g.nd;
      }
      int exp = g.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (prec > g.nd) prec = g.nd;
        FmtE(out, g, prec - 1, fmt == 'g' ? 'e' : 'E');
      } else {
        // Limits the output to the digits that exist, so 2.5 with precision 6 gives "2.5" and not
        // "2.50000".
        if (prec > g.dp) prec = g.nd;
        FmtF(out, g, std::max(prec - g.dp, 0));
      }
      return out;
    }
    default:
      return fmt::format("%{}", fmt);
  }
}

// Writes plain digits from 1e-6 up to but not including 1e21, and an exponent outside that range.
// x must be finite, as JSON has no form for NaN or infinity.
void AppendJsonFloat(std::string& out, double x, int bits) {
  if (bits == 32) x = static_cast<float>(x);
  const double ax = std::fabs(x);
  bool expForm;
  if (bits == 32) {
    // Compared as float because the float nearest to 1e-6 lies just below the double 1e-6 and
    // would otherwise get an exponent.
    const float af = static_cast<float>(ax);
    expForm = af != 0 && (af < 1e-6f || af >= 1e21f);
  } else {
    expForm = ax != 0 && (ax < 1e-6 || ax >= 1e21);
  }
  if (std::signbit(x)) out += '-';
  Digits g = ShortestDigits(ax, bits);
  if (!expForm) {
    FmtF(out, g, std::max(g.nd - g.dp, 0));
    return;
  }
  FmtE(out, g, g.nd - 1, 'e');
  // "e-07" -> "e-7"
  size_t n = out.size();
  // Only a one-digit negative exponent matches: "1e-07" becomes "1e-7", while "1e-10" and "1e+21"
  // stay.
  if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
    out[n - 2] = out[n - 1];
    out.pop_back();
  }
}

int64_t F64ToI64(double x) {
  constexpr double kTwo63 = 9223372036854775808.0;
  // Casting a value out of range is undefined in C++, so such values give the minimum. The negated
  // test also catches NaN, for which every comparison is false.
  if (!(x >= -kTwo63 && x < kTwo63)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

uint64_t F64ToU64(double x) {
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  // Negative values wrap through int64: -1.0 becomes 2^64 - 1. NaN fails both tests and ends at
  // 2^63.
  if (x < kTwo63) return static_cast<uint64_t>(F64ToI64(x));
  if (x < kTwo64) return static_cast<uint64_t>(x);
  return uint64_t{1} << 63;
}

// Keeps the low 32 bits of the 64-bit result: 4294967297.0 gives 1 and -1.0 gives 4294967295.
uint32_t F64ToU32(double x) { return static_cast<uint32_t>(static_cast<uint64_t>(F64ToI64(x))); }

int32_t F64ToI32(double x) { return static_cast<int32_t>(F64ToU32(x)); }

// ---------------------------------------------------------------- durations

namespace {

// Writes v / 10^prec's fraction (".125") before position w of buf, without
// trailing zeros and without the point when it is zero. Returns the new start
// and v / 10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Zeros are skipped until the first other digit from the right; after that each digit counts.
    // 1500 with prec 3 leaves ".5" in buf and 1 in v.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  // The loop below would write nothing for zero, but "1m0s" needs the digit.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// Below one second a single unit is used (ns, µs or ms), from there on h, m and s. For 90500000000
// ns, ".5" comes first, then 90 splits into 30 s and 1 m: "1m30.5s". There is no day unit, so a
// day is "24h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[40];
  size_t w = sizeof buf;
  const int64_t ns = d.count();
  uint64_t u = static_cast<uint64_t>(ns);
  const bool neg = ns < 0;
  // Negating the unsigned value also works for the smallest int64, whose magnitude does not fit in
  // int64.
  if (neg) u = 0 - u;

  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The buffer fills from the right, so the last byte of the character goes in first.
      buf[--w] = '\xB5';  // U+00B5 in UTF-8: C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// ---------------------------------------------------------------- times

namespace {

struct Broken {
  std::tm tm{};
  int64_t nanos = 0;  // 0..999999999
  long offset = 0;    // seconds east of UTC
};

Broken Break(TimePoint t, bool utc) {
  Broken b;
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates towards zero, so times before 1970 need a borrow: -1 ns becomes second -1
  // with 999999999 ns.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  b.nanos = frac;
  std::time_t tt = static_cast<std::time_t>(secs);
  if (utc) {
    ::gmtime_r(&tt, &b.tm);
  } else {
    ::localtime_r(&tt, &b.tm);
    b.offset = b.tm.tm_gmtoff;
  }
  return b;
}

std::string Strf(TimePoint t, const char* layout) {
  Broken b = Break(t, false);
  char buf[64];
  // strftime returns 0 when the text does not fit, so a layout longer than buf would give an empty
  // string.
  size_t n = std::strftime(buf, sizeof buf, layout, &b.tm);
  return std::string(buf, n);
}

}  // namespace

std::string FormatLogTime(TimePoint t) { return Strf(t, "%Y/%m/%d %H:%M:%S"); }
std::string FormatPanicTime(TimePoint t) { return Strf(t, "%Y-%m-%d %H:%M:%S"); }
std::string FormatCrashStamp(TimePoint t) { return Strf(t, "%Y%m%d_%H%M%S"); }

void AppendRFC3339(std::string& out, TimePoint t, bool utc) {
  // The zero time has a fixed text, whatever the time zone.
  if (t == kZeroTime) {
    out += "0001-01-01T00:00:00Z";
    return;
  }
  Broken b = Break(t, utc);
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", b.tm.tm_year + 1900,
                 b.tm.tm_mon + 1, b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
  // Writes nine digits and then cuts trailing zeros: 120000000 becomes ".12". As nanos is not 0,
  // the cutting loop meets a digit that stops it.
  if (b.nanos != 0) {
    char frac[10];
    int64_t v = b.nanos;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int n = 9;
    while (frac[n - 1] == '0') --n;
    out += '.';
    out.append(frac, static_cast<size_t>(n));
  }
  // A local zone at offset 0 also gets 'Z'.
  if (b.offset == 0) {
    out += 'Z';
  } else {
    // Works in whole minutes on the absolute value: 19800 s gives "+05:30" and -12600 s gives
    // "-03:30".
    long m = std::abs(b.offset) / 60;
    fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", b.offset < 0 ? '-' : '+', m / 60, m % 60);
  }
}

std::string FormatRFC3339(TimePoint t, bool utc) {
  std::string out;
  AppendRFC3339(out, t, utc);
  return out;
}

namespace {

// Reads exactly n digits at position at, with no sign or blank. On failure *out is left untouched.
bool FixedDigits(std::string_view s, std::size_t at, std::size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::optional<TimePoint> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length test must come before the first s[...]: 19 characters of date and time plus at
  // least one for the zone.
  if (!FixedDigits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !FixedDigits(s, 5, 2, &mo) || s[7] != '-' ||
      !FixedDigits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !FixedDigits(s, 11, 2, &h) || s[13] != ':' ||
      !FixedDigits(s, 14, 2, &mi) || s[16] != ':' || !FixedDigits(s, 17, 2, &sec)) {
    return std::nullopt;
  }
  std::size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // scale reaches 0 after nine digits; further ones are accepted but dropped, so ".1234567891"
      // gives 123456789 ns.
      if (scale > 0) nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // The bound on i + 3 is tested before the colon is read.
    if (!FixedDigits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !FixedDigits(s, i + 4, 2, &om)) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Text after the zone is rejected. Second 60 is allowed for leap seconds and rolls into the next
  // minute in the sum below.
  if (i != s.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // Catches days that the month lacks, such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  // The offset is subtracted to reach UTC: 12:00 at +02:00 has offset 7200 and becomes 10:00.
  auto t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(sec - offset) + std::chrono::nanoseconds(nanos);
  return std::chrono::time_point_cast<TimePoint::duration>(t);
}

// ---------------------------------------------------------------- errors

std::string PathError(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, ErrnoText(err));
}

std::string ExitStatusError(int code) { return fmt::format("exit status {}", code); }

// Takes the raw status from waitpid, not an exit code. A status that is neither an exit nor a
// signal death is printed as its raw number.
std::string WaitStatusError(int status) {
  if (WIFEXITED(status)) return ExitStatusError(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + platform::base::LowerFirst(::strsignal(WTERMSIG(status)));
  return fmt::format("exit status {}", status);
}

}  // namespace comm
