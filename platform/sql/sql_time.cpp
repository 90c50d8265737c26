// Date-times: one canonical bound text per engine and one tolerant parser.
#include <charconv>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "platform/sql/sql.h"

namespace platform::sql {

namespace {

constexpr int64_t kMinUnix = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kMaxUnix = 253402300799;  // 9999-12-31T23:59:59Z

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m, d, hh, mm, ss;
};

Civil CivilFromUnix(int64_t t) {
  int64_t days = t / 86400;
  int64_t rem = t % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  Civil c{static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d, 0, 0, 0};
  c.hh = static_cast<unsigned>(rem / 3600);
  c.mm = static_cast<unsigned>(rem / 60 % 60);
  c.ss = static_cast<unsigned>(rem % 60);
  return c;
}

// Offset of local time from UTC at instant t, in seconds.
long LocalOffset(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tmv {};
  if (!localtime_r(&tt, &tmv)) return 0;
  return tmv.tm_gmtoff;
}

// Unix seconds of a local wall-clock time (DST resolved by the C library).
int64_t UnixFromLocal(int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  // Guess with the offset at the UTC reading, then correct once: exact except
  // inside a skipped or repeated hour, where either reading is acceptable.
  int64_t asUtc = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  int64_t guess = asUtc - LocalOffset(asUtc);
  return asUtc - LocalOffset(guess);
}

bool Digits(std::string_view s, size_t at, size_t n, unsigned* out) {
  if (at + n > s.size()) return false;
  unsigned v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

DateTime DateTime::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return DateTime{ns / 1'000'000'000, static_cast<int32_t>(ns % 1'000'000'000), false};
}

DateTime DateTime::FromUnixClamped(int64_t seconds) {
  if (seconds < kMinUnix) seconds = kMinUnix;
  if (seconds > kMaxUnix) seconds = kMaxUnix;
  return FromUnix(seconds);
}

void FormatDBTimeInto(std::string& out, const DateTime& t, Engine engine) {
  // Built on the stack and copied once: a statement's bound text keeps its
  // buffer from run to run, so a time costs no allocation.
  fmt::memory_buffer buf;
  auto to = std::back_inserter(buf);
  long off = t.utc ? 0 : LocalOffset(t.sec);
  Civil c = CivilFromUnix(t.sec + off);
  fmt::format_to(to, "{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.y, c.m, c.d, c.hh, c.mm, c.ss);
  int32_t ns = t.nsec;
  bool zone = true;
  switch (engine) {
    case Engine::MySQL:
      if (ns / 1'000'000) fmt::format_to(to, ".{:03}", ns / 1'000'000);
      zone = false;  // wall clock, no zone: DATETIME holds none
      break;
    case Engine::SQLServer:
      if (ns / 100) fmt::format_to(to, ".{:07}", ns / 100);
      buf.push_back(' ');
      break;
    default:
      if (int us = ns / 1000) {
        char frac[8];
        auto end = fmt::format_to(frac, "{:06}", us);
        while (end[-1] == '0') --end;
        buf.push_back('.');
        buf.append(frac, end);
      }
      break;
  }
  if (zone) {
    long a = off < 0 ? -off : off;
    fmt::format_to(to, "{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  out.assign(buf.data(), buf.size());
}

std::string FormatDBTime(const DateTime& t, Engine engine) {
  std::string out;
  FormatDBTimeInto(out, t, engine);
  return out;
}

std::optional<DateTime> ParseDBTime(std::string_view s, Engine engine) {
  unsigned y, mo, d, h = 0, mi = 0, sec = 0;
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  s.remove_prefix(i);
  if (!Digits(s, 0, 4, &y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, &mo) || s[7] != '-' ||
      !Digits(s, 8, 2, &d))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  i = 10;
  int64_t nsec = 0;
  bool haveZone = false;
  long zone = 0;
  if (i < s.size() && (s[i] == ' ' || s[i] == 'T')) {
    if (!Digits(s, i + 1, 2, &h) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, &mi))
      return std::nullopt;
    // Seconds may be left out (archives made by hand write "15:04").
    if (i + 6 < s.size() && s[i + 6] == ':') {
      if (!Digits(s, i + 7, 2, &sec)) return std::nullopt;
      i += 9;
    } else {
      i += 6;
    }
    if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      ++i;
      int64_t scale = 100'000'000;
      size_t start = i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        nsec += (s[i] - '0') * scale;
        scale /= 10;
      }
      if (i == start) return std::nullopt;
    }
    if (i < s.size() && s[i] == ' ') ++i;
    if (i < s.size()) {
      if (s[i] == 'Z') {
        haveZone = true;
        ++i;
      } else if (s[i] == '+' || s[i] == '-') {
        bool neg = s[i] == '-';
        unsigned zh = 0, zm = 0;
        if (!Digits(s, i + 1, 2, &zh)) return std::nullopt;
        i += 3;
        if (i < s.size() && s[i] == ':') {
          if (!Digits(s, i + 1, 2, &zm)) return std::nullopt;
          i += 3;
        } else if (Digits(s, i, 2, &zm)) {
          i += 2;
        }
        // PostgreSQL may add seconds to historical offsets ("+05:53:28").
        unsigned zs = 0;
        if (i < s.size() && s[i] == ':' && Digits(s, i + 1, 2, &zs)) i += 3;
        haveZone = true;
        zone = static_cast<long>(zh * 3600 + zm * 60 + zs) * (neg ? -1 : 1);
      }
    }
    while (i < s.size() && s[i] == ' ') ++i;
    if (i != s.size()) return std::nullopt;
  } else if (i != s.size()) {
    return std::nullopt;
  }
  if (sec == 60) sec = 59;  // a leap second reads as the second before
  int64_t unix;
  if (haveZone) {
    unix = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - zone;
  } else if (engine == Engine::SQLite) {
    unix = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec;
  } else {
    unix = UnixFromLocal(y, mo, d, h, mi, sec);
  }
  return DateTime{unix, static_cast<int32_t>(nsec), false};
}

int64_t DBTimeToUnix(const std::optional<DateTime>& t) {
  if (!t) return 0;
  if (t->sec < 31536000) return 0;  // before 1971-01-01 UTC
  return t->sec;
}

}  // namespace platform::sql
