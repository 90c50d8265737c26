/*
 * Reads and writes the small grammars found in HTTP headers and request targets: percent-encoding,
 * query strings, cookies, dates, byte ranges and media types. The functions keep no state between
 * calls, and most are built from the same few character tests at the top. Strict parsers return
 * nullopt or an invalid status for malformed input, while the query and cookie parsers drop the
 * bad piece and go on. Formatters either return an empty string for a name they cannot write or
 * leave out the offending bytes. Several results are views into the input or the parsed object, so
 * that must outlive them.
 */
#include "platform/http/parse.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "platform/base/text.h"
#include "platform/http/files.h"
#include "platform/http/headers.h"

namespace platform::http {
namespace {

// Returns -1 for anything but a hex digit; PercentDecode relies on the sign to reject bad escapes.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Changes ASCII letters only, whatever the locale, so UTF-8 bytes pass through intact.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string LowerStr(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // Must come before strchr, which would also match the terminating NUL and so find a '\0' in the
  // list.
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only, no sign; values past 2^64-1 saturate there (a range
// end that large just means "to the end").
std::optional<uint64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161 a next digit of 5 gives
    // exactly 2^64-1, while 6 saturates. Once there, v stays there for the remaining digits.
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  return v;
}

bool ValidCookieName(std::string_view n) {
  return !n.empty() && std::all_of(n.begin(), n.end(), IsTokenChar);
}

// Blank and comma pass, while a quote, semicolon, backslash, control byte or non-ASCII byte does
// not. FormatSetCookie drops such bytes; ParseCookies drops the whole cookie.
bool ValidCookieValueByte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x7F && c != '"' && c != ';' && c != '\\';
}

// Indexed by tm_wday, where Sunday is 0, so the order matters.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// Indexed by tm_mon; MonthIndex returns the same 0-based numbers.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Case-sensitive. An unknown name gives -1, which callers pass straight on because ToUnix rejects
// it.
int MonthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i) {
    if (m == kMonths[i]) return i;
  }
  return -1;
}

// Reads exactly n digits at s[pos].
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // The length check comes first, so no caller can read past the end. On failure out may hold a
  // partial number and must not be used.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!IsDigit(s[pos + i])) return false;
    out = out * 10 + (s[pos + i] - '0');
  }
  return true;
}

// "15:04:05" at pos.
bool Clock(std::string_view s, std::size_t pos, int& h, int& m, int& sec) {
  return pos + 8 <= s.size() && Digits(s, pos, 2, h) && s[pos + 2] == ':' && Digits(s, pos + 3, 2, m) &&
         s[pos + 5] == ':' && Digits(s, pos + 6, 2, sec);
}

std::optional<int64_t> ToUnix(int year, int mon, int day, int h, int m, int s) {
  // Also catches the -1 from MonthIndex. Second 60 is let through for leap seconds; timegm carries
  // it into the next minute, so 23:59:60 becomes midnight of the following day.
  if (mon < 0 || mon > 11 || day < 1 || day > 31 || h > 23 || m > 59 || s > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, where mktime would apply the machine's time zone.
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

// One malformed escape fails the whole string. The result may contain any byte, NUL included, and
// is not checked for valid UTF-8.
std::optional<std::string> PercentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the '%': "%41" passes with i at 0 and size 3, "%4" does not.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> OriginTarget(std::string_view method, std::string_view target) {
  if (!target.empty() && target.front() == '/') return std::string(target);
  // "*" addresses the server as a whole and is accepted for OPTIONS alone.
  if (target == "*") return method == "OPTIONS" ? std::optional<std::string>("*") : std::nullopt;
  std::string_view rest;
  if (target.size() > 7 && EqualFold(target.substr(0, 7), "http://")) {
    rest = target.substr(7);
  } else if (target.size() > 8 && EqualFold(target.substr(0, 8), "https://")) {
    rest = target.substr(8);
  } else {
    return std::nullopt;
  }
  std::size_t end = rest.find_first_of("/?");
  if (end == 0) return std::nullopt;  // no host
  if (end == std::string_view::npos) return std::string("/");
  // A query directly after the host needs the root path put in front of it.
  std::string out = rest[end] == '/' ? std::string() : std::string("/");
  out.append(rest.substr(end));
  return out;
}

// Keeps the unreserved characters of RFC 3986 and encodes the rest byte by byte, '/' and blank
// included. A UTF-8 "é" becomes "%C3%A9".
std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// Keeps the order and any duplicate keys. "a=1&b&c=%zz" gives a with "1" and b with ""; c is
// dropped for its bad escape.
Pairs ParseQuery(std::string_view raw) {
  Pairs out;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // A piece containing ';' is dropped rather than split there, so ';' does not act as a second
    // separator.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    std::size_t eq = part.find('=');
    // When there is no '=', eq is npos and substr takes the whole piece as the key. Splitting
    // comes before decoding, so an encoded "%26" or "%3D" ends up as plain data.
    auto key = PercentDecode(part.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

Pairs ParseCookies(std::string_view header) {
  Pairs out;
  while (!header.empty()) {
    std::size_t semi = header.find(';');
    std::string_view part = base::Trim(header.substr(0, semi), base::kBlanks);
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    if (part.empty()) continue;
    // The first '=' separates, so "a=b=c" is the cookie a with value "b=c".
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = base::Trim(part.substr(0, eq), base::kBlanks);
    std::string_view value = base::Trim(part.substr(eq + 1), base::kBlanks);
    if (!ValidCookieName(name)) continue;
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    // Quotes left inside the value fail the byte check that follows.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!std::all_of(value.begin(), value.end(), [](char c) { return ValidCookieValueByte(c) || c == ' '; })) {
      continue;
    }
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

std::string FormatSetCookie(const Cookie& c) {
  // A bad name yields an empty string, which the caller must not send as a header. Bad bytes in
  // the value are merely left out.
  if (!ValidCookieName(c.name)) return {};
  std::string value;
  for (char ch : c.value) {
    if (ValidCookieValueByte(ch) || ch == ' ' || ch == ',') value.push_back(ch);
  }
  std::string out = c.name + "=";
  // Blanks and commas are written inside quotes, which ParseCookies takes off again, so "a b"
  // survives the round trip.
  if (value.find_first_of(" ,") != std::string::npos) {
    out += '"' + value + '"';
  } else {
    out += value;
  }
  // Without this a ';' in the path or domain would start a new attribute, and a line break would
  // end the header.
  auto clean = [](std::string_view v) {
    std::string r;
    for (char ch : v) {
      if (ValidCookieValueByte(ch)) r.push_back(ch);
    }
    return r;
  };
  if (!c.path.empty()) out += "; Path=" + clean(c.path);
  if (!c.domain.empty()) out += "; Domain=" + clean(c.domain);
  if (c.expires) out += "; Expires=" + FormatHttpDate(*c.expires);
  // An unset maxAge writes nothing. Zero and negative values are both written as 0, which tells
  // the browser to delete the cookie at once.
  if (c.maxAge) out += "; Max-Age=" + std::to_string(std::max<int64_t>(0, *c.maxAge));
  if (c.httpOnly) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  // A sameSite value other than these three writes no attribute.
  if (EqualFold(c.sameSite, "lax")) {
    out += "; SameSite=Lax";
  } else if (EqualFold(c.sameSite, "strict")) {
    out += "; SameSite=Strict";
  } else if (EqualFold(c.sameSite, "none")) {
    out += "; SameSite=None";
  }
  return out;
}

// Uses the tables above instead of strftime, whose day and month names follow the locale.
// 784111777 gives "Sun, 06 Nov 1994 08:49:37 GMT", 29 characters, which fits the buffer with room
// to spare.
std::string FormatHttpDate(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Fractions of a second are cut off, as an HTTP date has no place for them.
std::string FormatHttpDate(std::chrono::system_clock::time_point t) {
  return FormatHttpDate(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// The layout picks one of three formats, and once picked, a bad field fails the parse without
// trying the others. The weekday must be a known name but is not compared with the date.
std::optional<int64_t> ParseHttpDate(std::string_view s) {
  s = base::Trim(s, base::kBlanks);
  int day = 0, year = 0, h = 0, m = 0, sec = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() == 29 && s[3] == ',' && s[4] == ' ' && s.substr(25) == " GMT") {
    if (std::find(std::begin(kDays), std::end(kDays), s.substr(0, 3)) == std::end(kDays)) return std::nullopt;
    // Fixed columns: day at 5, month at 8, year at 12, clock at 17. The length of 29 was checked
    // above, so these indexes stay in range.
    if (!Digits(s, 5, 2, day) || s[7] != ' ' || s[11] != ' ' || !Digits(s, 12, 4, year) || s[16] != ' ' ||
        !Clock(s, 17, h, m, sec)) {
      return std::nullopt;
    }
    return ToUnix(year, MonthIndex(s.substr(8, 3)), day, h, m, sec);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  std::size_t comma = s.find(", ");
  // The shortest full weekday names have 6 letters, so a three-letter day with a comma does not
  // enter this branch.
  if (comma != std::string_view::npos && comma >= 6) {
    std::string_view dayName = s.substr(0, comma);
    if (std::find(std::begin(kLongDays), std::end(kLongDays), dayName) == std::end(kLongDays)) return std::nullopt;
    std::string_view rest = s.substr(comma + 2);
    // "06-Nov-94 08:49:37 GMT" is 22 characters. The size test stands first because the indexes
    // after it depend on it.
    if (rest.size() != 22 || rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' || rest.substr(18) != " GMT") {
      return std::nullopt;
    }
    int yy = 0;
    if (!Digits(rest, 0, 2, day) || !Digits(rest, 7, 2, yy) || !Clock(rest, 10, h, m, sec)) return std::nullopt;
    // Two-digit years are split at 70: 94 becomes 1994, 70 becomes 1970 and 69 becomes 2069.
    year = yy < 70 ? 2000 + yy : 1900 + yy;
    return ToUnix(year, MonthIndex(rest.substr(3, 3)), day, h, m, sec);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ') {
    if (std::find(std::begin(kDays), std::end(kDays), s.substr(0, 3)) == std::end(kDays)) return std::nullopt;
    std::string_view d = s.substr(8, 2);
    // asctime pads a one-digit day with a blank, which Digits would reject.
    if (d[0] == ' ') {
      if (!IsDigit(d[1])) return std::nullopt;
      day = d[1] - '0';
    } else if (!Digits(s, 8, 2, day)) {
      return std::nullopt;
    }
    if (!Clock(s, 11, h, m, sec) || !Digits(s, 20, 4, year)) return std::nullopt;
    return ToUnix(year, MonthIndex(s.substr(4, 3)), day, h, m, sec);
  }
  return std::nullopt;
}

// Handles a single range; a malformed header or a list gives the default ByteRange, kept apart
// from a well-formed range that lies outside the content. For size 1000, "bytes=0-99" gives offset
// 0 and length 100, "bytes=-200" gives 800 and 200, "bytes=900-2000" gives 900 and 100, and
// "bytes=1000-" is unsatisfiable.
ByteRange ParseRange(std::string_view header, uint64_t size) {
  ByteRange none;
  header = base::Trim(header, base::kBlanks);
  if (header.size() < 6 || !EqualFold(header.substr(0, 6), "bytes=")) return none;
  std::string_view spec = base::Trim(header.substr(6), base::kBlanks);
  if (spec.find(',') != std::string_view::npos) return none;
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return none;
  std::string_view first = base::Trim(spec.substr(0, dash), base::kBlanks);
  std::string_view last = base::Trim(spec.substr(dash + 1), base::kBlanks);
  if (first.empty()) {
    // Suffix range: the last n bytes.
    auto n = ParseDecimal(last);
    if (!n) return none;
    if (*n == 0 || size == 0) return {ByteRange::kUnsatisfiable, 0, 0};
    // A suffix longer than the content means the whole content, and the minimum keeps size - len
    // from wrapping below zero.
    uint64_t len = std::min(*n, size);
    return {ByteRange::kSingle, size - len, len};
  }
  auto start = ParseDecimal(first);
  if (!start) return none;
  uint64_t end = 0;
  if (last.empty()) {
    // Also covers size 0, where size - 1 below would wrap around.
    if (*start >= size) return {ByteRange::kUnsatisfiable, 0, 0};
    end = size - 1;
  } else {
    auto e = ParseDecimal(last);
    // A reversed range such as "5-3" is malformed, not unsatisfiable, so this is tested before the
    // size.
    if (!e || *e < *start) return none;
    if (*start >= size) return {ByteRange::kUnsatisfiable, 0, 0};
    end = std::min(*e, size - 1);
  }
  // Both ends are inclusive, hence the + 1.
  return {ByteRange::kSingle, *start, end - *start + 1};
}

// Unlike ParseRange, this accepts lists, wants "bytes=" in lower case and treats numbers above
// INT64_MAX as invalid. Ranges are stored in header order, neither sorted nor merged. With
// kInvalid, out may still hold the ranges read before the bad one and should be ignored.
RangesStatus ParseRanges(std::string_view header, uint64_t size, std::vector<ByteRange>* out) {
  out->clear();
  if (header.empty()) return RangesStatus::kNone;
  if (!header.starts_with("bytes=")) return RangesStatus::kInvalid;
  bool noOverlap = false;
  std::string_view rest = header.substr(6);
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view ra = base::Trim(rest.substr(0, comma), base::kBlanks);
    // Empty items between commas are skipped, so a header with nothing but commas after "bytes="
    // ends as kOk with no ranges.
    if (!ra.empty()) {
      std::size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangesStatus::kInvalid;
      std::string_view first = base::Trim(ra.substr(0, dash), base::kBlanks);
      std::string_view last = base::Trim(ra.substr(dash + 1), base::kBlanks);
      if (first.empty()) {
        // The last n bytes.
        auto n = ParseDecimal(last);
        // ParseDecimal saturates far above INT64_MAX, so numbers that overflow are caught here as
        // well.
        if (!n || *n > uint64_t(INT64_MAX)) return RangesStatus::kInvalid;
        uint64_t len = std::min(*n, size);
        out->push_back({ByteRange::kSingle, size - len, len});
      } else {
        auto start = ParseDecimal(first);
        if (!start || *start > uint64_t(INT64_MAX)) return RangesStatus::kInvalid;
        // A range starting past the end is left out and remembered. It decides the result only if
        // no other range remains: for size 1000, "bytes=0-9,5000-" is kOk with one range.
        if (*start >= size) {
          noOverlap = true;
        } else if (last.empty()) {
          out->push_back({ByteRange::kSingle, *start, size - *start});
        } else {
          auto e = ParseDecimal(last);
          if (!e || *e > uint64_t(INT64_MAX) || *e < *start) return RangesStatus::kInvalid;
          uint64_t end = std::min(*e, size - 1);
          out->push_back({ByteRange::kSingle, *start, end - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (noOverlap && out->empty()) return RangesStatus::kNoOverlap;
  return RangesStatus::kOk;
}

namespace {

// The separators of RFC 2045. Braces are not among them, so IsMimeToken accepts characters that
// IsTokenChar refuses.
bool IsTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

bool IsMimeToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || IsTSpecial(c)) return false;
  }
  return true;
}

}  // namespace

// The type may lack a slash, so this also writes dispositions such as "attachment". An invalid
// type or parameter name makes the whole result empty, not just that parameter.
std::string FormatMediaType(std::string_view type, const Pairs& params) {
  std::string out;
  std::size_t slash = type.find('/');
  if (slash == std::string_view::npos) {
    if (!IsMimeToken(type)) return {};
  } else if (!IsMimeToken(type.substr(0, slash)) || !IsMimeToken(type.substr(slash + 1))) {
    return {};
  }
  out = LowerStr(type);
  // Sorting pointers leaves params untouched and avoids copying the strings. The order makes the
  // output independent of how the caller listed distinct names.
  std::vector<const std::pair<std::string, std::string>*> sorted;
  for (const auto& p : params) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const auto* p : sorted) {
    const std::string& value = p->second;
    if (!IsMimeToken(p->first)) return {};
    out += "; ";
    out += LowerStr(p->first);
    bool encode = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto u = static_cast<unsigned char>(value[i]);
      // Control bytes other than tab and non-ASCII bytes cannot go into a quoted string here, so
      // one of them switches the whole value to the extended form.
      if ((u < 0x20 || u > 0x7E) && u != '\t') encode = true;
    }
    if (encode) {
      // Extended form: charset, an empty language between the quotes, then the encoded bytes. A
      // filename "é.txt" is written as filename*=utf-8''%C3%A9.txt.
      out += "*=utf-8''";
      for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '*' || c == '\'' || c == '%' || IsTSpecial(c)) {
          out.push_back('%');
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0x0F]);
        } else {
          out.push_back(c);
        }
      }
    } else if (IsMimeToken(value)) {
      out += "=" + value;
    } else {
      out += "=\"";
      for (char c : value) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out.push_back('"');
    }
  }
  return out;
}

// The view points into params. A missing parameter and an empty one both give ""; HasParam tells
// them apart.
std::string_view MediaType::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool MediaType::HasParam(std::string_view name) const {
  return std::any_of(params.begin(), params.end(), [&](const auto& p) { return EqualFold(p.first, name); });
}

// Reads Content-Type and Content-Disposition values alike, since a type without a slash is
// accepted. The loop consumes one ';', name, '=' and value per round, and a syntax error anywhere
// discards the whole header.
std::optional<MediaType> ParseMediaType(std::string_view s) {
  MediaType mt;
  std::size_t semi = s.find(';');
  std::string_view type = base::Trim(s.substr(0, semi), base::kBlanks);
  if (type.empty()) return std::nullopt;
  std::size_t slash = type.find('/');
  auto tokenOk = [](std::string_view t) { return !t.empty() && std::all_of(t.begin(), t.end(), IsTokenChar); };
  if (slash == std::string_view::npos) {
    if (!tokenOk(type)) return std::nullopt;
  } else if (!tokenOk(type.substr(0, slash)) || !tokenOk(type.substr(slash + 1))) {
    return std::nullopt;
  }
  mt.type = LowerStr(type);
  // Keeps the ';', so the first parameter goes through the same check as the later ones.
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : s.substr(semi);
  Pairs extended;  // name* values, decoded afterwards
  while (!rest.empty()) {
    rest = base::Trim(rest, base::kBlanks);
    if (rest.empty()) break;
    // After a value only ';' may follow; text behind a closing quote ends up here and fails.
    if (rest.front() != ';') return std::nullopt;
    rest = base::Trim(rest.substr(1), base::kBlanks);
    if (rest.empty()) break;  // a trailing ';' is tolerated
    std::size_t i = 0;
    while (i < rest.size() && IsTokenChar(rest[i])) ++i;
    std::string name = LowerStr(rest.substr(0, i));
    if (name.empty()) return std::nullopt;
    rest = base::Trim(rest.substr(i), base::kBlanks);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = base::Trim(rest.substr(1), base::kBlanks);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t j = 1;
      bool closed = false;
      for (; j < rest.size(); ++j) {
        char c = rest[j];
        // A backslash stands for the character after it, so an escaped quote does not close the
        // string.
        if (c == '\\' && j + 1 < rest.size()) {
          value.push_back(rest[++j]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return std::nullopt;
      // j is on the closing quote, so the rest starts one past it.
      rest = rest.substr(j + 1);
    } else {
      std::size_t j = 0;
      while (j < rest.size() && IsTokenChar(rest[j])) ++j;
      if (j == 0) return std::nullopt;
      value = std::string(rest.substr(0, j));
      rest = rest.substr(j);
    }
    // Names are lowercased by now, so "A" and "a" count as duplicates. "filename" and "filename*"
    // differ and may appear together.
    bool dup = std::any_of(mt.params.begin(), mt.params.end(), [&](const auto& p) { return p.first == name; }) ||
               std::any_of(extended.begin(), extended.end(), [&](const auto& p) { return p.first == name; });
    if (dup) return std::nullopt;
    // '*' is a token character, so it was read as part of the name.
    if (name.back() == '*') {
      extended.emplace_back(std::move(name), std::move(value));
    } else {
      mt.params.emplace_back(std::move(name), std::move(value));
    }
  }
  for (auto& [name, value] : extended) {
    // charset'language'percent-encoded; only UTF-8 and US-ASCII are understood.
    std::string base = name.substr(0, name.size() - 1);
    std::size_t q1 = value.find('\'');
    std::size_t q2 = q1 == std::string::npos ? std::string::npos : value.find('\'', q1 + 1);
    // An extended value that cannot be understood is passed over, which leaves a plain parameter
    // of the same name in force.
    if (q2 == std::string::npos) continue;
    std::string charset = LowerStr(std::string_view(value).substr(0, q1));
    if (charset != "utf-8" && charset != "us-ascii") continue;
    auto decoded = PercentDecode(std::string_view(value).substr(q2 + 1));
    if (!decoded) continue;
    // The extended value wins wherever it stood in the header: with filename="x.txt" and
    // filename*=UTF-8''%C3%A9.txt, Param("filename") gives "é.txt".
    std::erase_if(mt.params, [&](const auto& p) { return p.first == base; });
    mt.params.emplace_back(std::move(base), std::move(*decoded));
  }
  return mt;
}

// Writes an ASCII fallback for old clients and, for other names, the exact UTF-8 name beside it.
// For "报告.bin" the parameters are filename="__.bin" and filename*=UTF-8''%E6%8A%A5%E5%91%8A.bin.
// The disposition itself is copied unchecked.
std::string ContentDisposition(std::string_view disposition, std::string_view fileName) {
  std::string clean;
  bool ascii = true;
  for (char c : fileName) {
    auto u = static_cast<unsigned char>(c);
    // Control characters are dropped, as a line break in the name would end the header early.
    if (u < 0x20 || u == 0x7F) continue;
    if (u >= 0x80) ascii = false;
    clean.push_back(c);
  }
  std::string out(disposition);
  // A name with nothing left yields the bare disposition instead of an empty filename.
  if (clean.empty()) return out;
  std::string fallback;
  for (char c : clean) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      // One '_' per character, not per byte.
      if ((u & 0xC0) != 0x80) fallback.push_back('_');
    } else if (c == '"' || c == '\\') {
      // Inside the quoted string a quote or backslash needs a backslash in front of it, which
      // ParseMediaType removes again.
      fallback.push_back('\\');
      fallback.push_back(c);
    } else {
      fallback.push_back(c);
    }
  }
  out += "; filename=\"" + fallback + "\"";
  if (!ascii) out += "; filename*=UTF-8''" + PercentEncode(clean);
  return out;
}

}  // namespace platform::http
