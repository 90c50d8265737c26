/*
 * Turns the text bounds of a log filter into times, pages through stored log rows as JSON, and
 * deletes old rows. Time texts are split into calendar fields by fixed position, checked for
 * range, and only then converted, either as local time or with an explicit UTC offset. Text that
 * fits no accepted form yields an empty optional instead of an error. The list calls normalise
 * their paging before querying, so the reply reports the page and size really used. Database
 * errors pass to the caller unchanged.
 */
#include "server/manager/utils/utils_logview.h"

#include <ctime>

namespace manager {

namespace {

// n decimal digits at text[at..], or -1.
int Digits(std::string_view text, std::size_t at, std::size_t n) {
  // Checking the length here lets callers probe fixed positions in short text; they get -1 instead
  // of reading past the end.
  if (at + n > text.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

struct Civil {
  int year, month, day, hour = 0, minute = 0, second = 0;
};

// The conversions below would roll 30 February over into March, so impossible dates are refused
// first. Negative clock fields are not tested here; ParseClock has already refused them. The limit
// of 59 seconds also refuses a leap second.
bool ValidCivil(const Civil& c) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (c.month < 1 || c.month > 12 || c.day < 1) return false;
  bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
  int days = kDays[c.month - 1] + (c.month == 2 && leap ? 1 : 0);
  return c.day <= days && c.hour < 24 && c.minute < 60 && c.second < 60;
}

// "YYYY-MM-DD" at text[0..10].
std::optional<Civil> ParseDate(std::string_view text) {
  Civil c{Digits(text, 0, 4), Digits(text, 5, 2), Digits(text, 8, 2)};
  // The size test must stay first, since it guards the reads of text[4] and text[7]. Text after
  // the tenth character is ignored, so callers check the total length.
  if (text.size() < 10 || c.year < 0 || c.month < 0 || c.day < 0 || text[4] != '-' || text[7] != '-') {
    return std::nullopt;
  }
  return c;
}

// "HH:MM:SS" at text[at..at+8].
bool ParseClock(std::string_view text, std::size_t at, Civil& c) {
  c.hour = Digits(text, at, 2);
  c.minute = Digits(text, at + 3, 2);
  c.second = Digits(text, at + 6, 2);
  // The digit tests come first: a valid seconds field proves that both colon positions lie inside
  // the text.
  return c.hour >= 0 && c.minute >= 0 && c.second >= 0 && text[at + 2] == ':' && text[at + 5] == ':';
}

std::optional<DateTime> Local(const Civil& c) {
  if (!ValidCivil(c)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  // -1 lets mktime work out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  return DateTime::FromUnix(static_cast<int64_t>(std::mktime(&tm)));
}

std::optional<DateTime> RFC3339(std::string_view text) {
  auto c = ParseDate(text);
  if (!c || text.size() < 20 || text[10] != 'T' || !ParseClock(text, 11, *c)) return std::nullopt;
  std::size_t at = 19;
  int32_t nsec = 0;
  if (text[at] == '.') {
    std::size_t digits = 0;
    // The first digit counts 100000000 ns and each later one a tenth of that, so ".25" gives
    // 200000000 + 50000000 = 250000000.
    int32_t scale = 100000000;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
      nsec += (text[at] - '0') * scale;
      scale /= 10;
    }
    if (digits == 0 || digits > 9) return std::nullopt;
  }
  int64_t offset = 0;
  std::string_view zone = text.substr(at);
  if (zone != "Z") {
    int h = Digits(zone, 1, 2), m = Digits(zone, 4, 2);
    // Also refuses a missing zone, as when the fraction runs to the end of the text.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || h < 0 || m < 0 || h > 23 ||
        m > 59) {
      return std::nullopt;
    }
    offset = (zone[0] == '-' ? -1 : 1) * (h * 3600 + m * 60);
  }
  if (!ValidCivil(*c)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = c->year - 1900;
  tm.tm_mon = c->month - 1;
  tm.tm_mday = c->day;
  tm.tm_hour = c->hour;
  tm.tm_min = c->minute;
  tm.tm_sec = c->second;
  // The fields are read as UTC and the offset is then subtracted: 08:00:00+08:00 less 28800
  // seconds is 00:00:00 UTC.
  return DateTime{static_cast<int64_t>(timegm(&tm)) - offset, nsec, false};
}

comm::Any Page(comm::Any list, int64_t total, int64_t page, int64_t pageSize) {
  return comm::Any::Map({{"list", std::move(list)},
                         {"total", comm::Any::I64(total)},
                         {"page", comm::Any::Int(page)},
                         {"pageSize", comm::Any::Int(pageSize)}});
}

template <class R>
comm::Any Rows(const std::vector<R>& rows) {
  comm::Any list = comm::Any::Array();
  for (const auto& r : rows) list.push_back(db::RecordJSON(r));
  return list;
}

}  // namespace

std::optional<DateTime> parseLogTime(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  // The length tests below cannot catch this form, which needs at least 20 characters.
  if (auto t = RFC3339(*text)) return t;
  if (text->size() == 19 && (*text)[10] == ' ') {
    auto c = ParseDate(*text);
    if (c && ParseClock(*text, 11, *c)) return Local(*c);
    return std::nullopt;
  }
  if (text->size() == 10) {
    if (auto c = ParseDate(*text)) return Local(*c);
  }
  return std::nullopt;
}

std::pair<std::optional<DateTime>, std::optional<DateTime>> parseLogTimeRange(std::optional<std::string_view> start,
                                                                              std::optional<std::string_view> end) {
  return {parseLogTime(start), parseLogTime(end)};
}

std::pair<int64_t, int64_t> correctPaging(int64_t page, int64_t pageSize) {
  return {page <= 0 ? 1 : page, pageSize < 1 || pageSize > 200 ? 50 : pageSize};
}

comm::Result<comm::Any> GetLoginLogList(db::LoginLogQuery q) {
  std::tie(q.page, q.pageSize) = correctPaging(q.page, q.pageSize);
  auto page = db::GetLoginLogList(q);
  if (!page) return std::unexpected(page.error());
  return Page(Rows(page->rows), page->total, q.page, q.pageSize);
}

comm::Result<comm::Any> GetOperLogList(db::OperLogQuery q) {
  std::tie(q.page, q.pageSize) = correctPaging(q.page, q.pageSize);
  auto page = db::GetOperLogList(q);
  if (!page) return std::unexpected(page.error());
  return Page(Rows(page->rows), page->total, q.page, q.pageSize);
}

comm::Result<int64_t> CleanupLogs(std::string_view kind, int64_t keepDays) {
  // A negative count would move the cut-off into the future and take in every row.
  if (keepDays < 0) keepDays = 0;
  // Calendar days in local time: the same wall-clock time keepDays days ago.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // mktime normalises a day of zero or less into earlier months: day 5 less 10 is -5. The cap
  // keeps the narrowing to int and the subtraction in range.
  tm.tm_mday -= static_cast<int>(std::min<int64_t>(keepDays, 3650000));
  tm.tm_isdst = -1;
  DateTime before = DateTime::FromUnix(static_cast<int64_t>(std::mktime(&tm)));
  auto [deleted, err] = db::CleanupLogsBefore(kind, before);
  if (err) return std::unexpected(err);
  return deleted;
}

}  // namespace manager
