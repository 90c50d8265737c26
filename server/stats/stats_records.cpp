// The records the console reads, the date ranges and the text forms.
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "server/comm/background_pool.h"
#include "server/comm/comm_json.h"
#include "server/comm/comm_textfmt.h"
#include "server/comm/comm_version.h"
#include "server/compat/compat_standard.h"
#include "server/db/dao_stats.h"
#include "server/kernel/online_stats.h"
#include "server/stats/stats.h"
#include "server/stats/stats_internal.h"

namespace stats {

using namespace internal;
using comm::Any;

namespace {

// Assembles the console's records on demand from the running counters, the stored daily rows and
// readings of the host. The getters return plain structs and the ToAny overloads turn those into
// keyed values, so a caller reads first and converts afterwards. Message figures have two sources
// that must not overlap: stored rows for earlier days and live counters for today. Nothing is
// cached here, and a host reading that fails leaves its fields at zero or empty instead of failing
// the whole record. Date ranges resolve against the statistics' clock, so they move with a test
// clock.
int64_t maxZero(int64_t v) { return v < 0 ? 0 : v; }

// The threads of the process plus the background jobs queued or running,
// at least 1.
int tasksAlive() {
  int64_t n = static_cast<int64_t>(comm::BackgroundJobsInFlight());
  // Either lookup may come back empty; the count then rests on the jobs alone, and the floor below
  // turns 0 into 1. With 3 jobs and 12 threads the result is 15.
  if (auto self = compat::NewProcess(static_cast<int32_t>(::getpid()))) {
    if (auto threads = self->NumThreads()) n += *threads;
  }
  return static_cast<int>(std::max<int64_t>(1, n));
}

}  // namespace

// ---- records ----

Any ToAny(const RealtimeStats& s) {
  return Any::Record({{"online_count", Any::I64(s.online_count)},
                      {"active_count", Any::I64(s.active_count)},
                      {"inbound_qps", Any::I64(s.inbound_qps)},
                      {"outbound_qps", Any::I64(s.outbound_qps)},
                      {"peak_qps", Any::I64(s.peak_qps)},
                      {"peak_time", s.peak_time}});
}

Any ToAny(const MessageStats& s) {
  Any r = Any::Record({{"single_total", Any::I64(s.single_total)},
                       {"group_total", Any::I64(s.group_total)},
                       {"broadcast_total", Any::I64(s.broadcast_total)},
                       {"offline_total", Any::I64(s.offline_total)},
                       {"single_ratio", s.single_ratio},
                       {"group_ratio", s.group_ratio},
                       {"since", s.since}});
  // With the last argument true an empty text adds no key, so the all-time view carries neither
  // from nor to. since is added plainly and shows as "" in a range view.
  r.Add("from", s.from, true);
  r.Add("to", s.to, true);
  return r;
}

Any ToAny(const PushStats& s) {
  return Any::Record({{"total_count", Any::I64(s.total_count)},
                      {"success_count", Any::I64(s.success_count)},
                      {"failed_count", Any::I64(s.failed_count)},
                      {"dropped_count", Any::I64(s.dropped_count)},
                      {"no_device_count", Any::I64(s.no_device_count)},
                      {"success_rate", s.success_rate},
                      {"current_load", Any::I64(s.current_load)},
                      {"max_workers", Any::I64(s.max_workers)},
                      {"start_time", s.start_time}});
}

Any ToAny(const SystemStats& s) {
  return Any::Record({{"uptime", Any::I64(s.uptime)},
                      {"uptime_str", s.uptime_str},
                      {"hostname", s.hostname},
                      {"version", s.version},
                      {"cpu_percent", s.cpu_percent},
                      {"memory_percent", s.memory_percent},
                      {"memory_used", s.memory_used},
                      {"memory_total", s.memory_total},
                      {"disk_percent", s.disk_percent},
                      {"disk_used", s.disk_used},
                      {"disk_total", s.disk_total},
                      {"goroutines", s.goroutines}});
}

Any ToAny(const LoadStats& s) {
  return Any::Record(
      {{"kernel", Any::I64(s.kernel)}, {"login", Any::I64(s.login)}, {"storage", Any::I64(s.storage)}});
}

Any ToAny(const DashboardStats& s) {
  return Any::Record({{"realtime", ToAny(s.realtime)},
                      {"message", ToAny(s.message)},
                      {"push", ToAny(s.push)},
                      {"system", ToAny(s.system)},
                      {"load", ToAny(s.load)}});
}

Any ToAny(const TrendsResponse& r) {
  // Filled in the order of r.points before the outer record is built; without points the key is
  // still present, with no elements.
  Any points = Any::Array();
  for (const auto& p : r.points) {
    points.push_back(Any::Record({{"label", p.label},
                                  {"online_peak", Any::I64(p.online_peak)},
                                  {"single_chat", Any::I64(p.single_chat)},
                                  {"group_chat", Any::I64(p.group_chat)},
                                  {"qps_peak", Any::I64(p.qps_peak)},
                                  {"live", p.live}}));
  }
  Any out = Any::Record({{"range", r.range},
                         {"summary", Any::Record({{"max_online", Any::I64(r.summary.max_online)},
                                                  {"total_messages", Any::I64(r.summary.total_messages)},
                                                  {"max_qps", Any::I64(r.summary.max_qps)},
                                                  {"avg_online", Any::I64(r.summary.avg_online)}})},
                         {"points", std::move(points)}});
  out.Add("from", r.from, true);
  out.Add("to", r.to, true);
  return out;
}

// ---- readers ----

RealtimeStats GetRealtimeStats() {
  // realtimeCounters leaves the two user counts unset, and the kernel's trackers supply them. The
  // sources are read one after another, so the record is not a snapshot of a single instant.
  RealtimeStats r = realtimeCounters();
  r.online_count = static_cast<int64_t>(kernel::GetUserOnlineCount());
  r.active_count = static_cast<int64_t>(kernel::getActiveUserCount());
  return r;
}

std::pair<int, int> chatRatios(int64_t single, int64_t group) {
  int64_t total = single + group;
  if (total <= 0) return {0, 0};
  // Adding total / 2 before dividing rounds half up: 1 and 7 give (100 + 4) / 8 = 13, where plain
  // division gives 12.
  int s = static_cast<int>((single * 100 + total / 2) / total);
  // The group share is the remainder, so the two always add up to 100; rounding each alone would
  // give 13 and 88 for 1 and 7.
  return {s, 100 - s};
}

MessageStats GetMessageStats() {
  // Read once, so that the ratios are computed from the same totals the record shows.
  AllTimeCounts a = GetAllTimeCounts();
  MessageStats m;
  m.single_total = a.single;
  m.group_total = a.group;
  m.offline_total = a.offline;
  m.broadcast_total = broadcastTotal();
  std::tie(m.single_ratio, m.group_ratio) = chatRatios(a.single, a.group);
  m.since = a.since;
  return m;
}

std::optional<MessageStats> GetMessageStatsRange(std::string_view range, std::string_view from, std::string_view to) {
  auto dr = ResolveDateRange(range, from, to);
  if (!dr) return std::nullopt;
  std::string today = DateText(LocalDay(Now()));
  MessageStats m;
  m.from = DateText(dr->start);
  m.to = DateText(dr->end);
  // When the rows cannot be read, the earlier days count as 0 and the record is still returned.
  if (auto rows = db::GetStatsDailyRange(m.from, m.to)) {
    for (const auto& r : *rows) {
      // The collector also saves a row for today, so adding both would count the day twice: a
      // stored 40 and a live 42 would show 82.
      if (r.Date == today) continue;  // today comes from the live counters
      m.single_total += r.SingleChat;
      m.group_total += r.GroupChat;
      m.offline_total += r.OfflineCount;
    }
  }
  // Equality is enough to tell whether the range includes today, because ResolveDateRange returns
  // no end later than today.
  if (m.to == today) {
    ChatCounts t = todayChatCounts();
    m.single_total += t.single;
    m.group_total += t.group;
    m.offline_total += t.offline;
  }
  std::tie(m.single_ratio, m.group_ratio) = chatRatios(m.single_total, m.group_total);
  // The upper bound is the midnight after the last day, so that day is covered in full. Stepping
  // by a calendar day and then taking its local midnight stays right on days that are not 24 hours
  // long.
  m.broadcast_total = db::CountBroadcastsBetween(platform::sql::DateTime::FromUnix(LocalMidnight(dr->start)),
                                                 platform::sql::DateTime::FromUnix(
                                                     LocalMidnight(dr->end + std::chrono::days(1))));
  return m;
}

PushStats GetPushStats() {
  PushStats p = pushCounters();
  int64_t done = p.success_count + p.failed_count;
  // Only finished pushes count, so dropped ones and those without a device do not lower the rate:
  // 1 success and 2 failures give 33.3. The check on done avoids dividing zero by zero.
  p.success_rate = done > 0 ? static_cast<double>(p.success_count) * 100 / static_cast<double>(done) : 0;
  p.start_time = comm::FormatPanicTime(StartTime());
  return p;
}

SystemStats GetSystemStats() {
  SystemStats s;
  // The wall clock can be set back behind the start time; the uptime then shows 0, not a negative
  // number.
  s.uptime = std::max<int64_t>(0, Unix(Now()) - Unix(StartTime()));
  s.uptime_str = formatUptime(s.uptime);
  if (auto h = compat::HostInfo()) s.hostname = h->Hostname;
  s.version = comm::GetVersion();
  // The list is checked for being empty as well as for failure, because front() on an empty list
  // is undefined.
  if (auto cpu = compat::CPUPercent(std::chrono::milliseconds(0), false); cpu && !cpu->empty()) {
    s.cpu_percent = cpu->front();
  }
  if (auto mem = compat::VirtualMemory()) {
    s.memory_percent = mem->UsedPercent;
    s.memory_used = mem->Used;
    s.memory_total = mem->Total;
  }
  // The figures are those of the file system that holds the working directory of the process.
  if (auto disk = compat::DiskUsage(".")) {
    s.disk_percent = disk->UsedPercent;
    s.disk_used = disk->Used;
    s.disk_total = disk->Total;
  }
  s.goroutines = tasksAlive();
  return s;
}

LoadStats GetLoadStats() {
  // The values fill LoadStats by position, so their order must match its fields. GetModuleLoad
  // itself can return a negative count.
  return {maxZero(GetModuleLoad("Kernel")), maxZero(GetModuleLoad("Login")), maxZero(GetModuleLoad("Storage"))};
}

DashboardStats GetDashboardStats() {
  DashboardStats d;
  d.realtime = GetRealtimeStats();
  d.message = GetMessageStats();
  d.push = GetPushStats();
  d.system = GetSystemStats();
  d.load = GetLoadStats();
  return d;
}

int64_t GetTotalMessageCount() {
  AllTimeCounts a = GetAllTimeCounts();
  // Offline counts receivers without a connection, not further messages, so it stays out of the
  // sum.
  return a.single + a.group;
}

ChatCounts GetTotalChatCounts() {
  AllTimeCounts a = GetAllTimeCounts();
  return {a.single, a.group, 0};
}

// ---- days ----

int64_t daysBetween(Day a, Day b) { return (b - a).count(); }

std::optional<DayRange> ResolveDateRange(std::string_view range, std::string_view from, std::string_view to) {
  using std::chrono::days;
  Day today = LocalDay(Now());
  if (range == "today") return DayRange{today, today};
  if (range == "yesterday") return DayRange{today - days(1), today - days(1)};
  if (range == "7d") return DayRange{today - days(6), today};
  if (range == "30d") return DayRange{today - days(29), today};
  if (range == "lastweek") {
    // Weeks begin on Monday.
    unsigned sinceMonday = (std::chrono::weekday(today).iso_encoding() + 6) % 7;
    // iso_encoding gives 1 for Monday to 7 for Sunday, so sinceMonday is 0 to 6. On Sunday
    // 2025-03-16 it is 13 % 7 = 6, monday is 03-10, and the range is 03-03 to 03-09.
    Day monday = today - days(sinceMonday);
    return DayRange{monday - days(7), monday - days(1)};
  }
  if (range == "lastmonth") {
    std::chrono::year_month_day ymd(today);
    auto thisMonth = ymd.year() / ymd.month() / std::chrono::day(1);
    // Going back from the first of the month avoids dates such as February 31, and January steps
    // to December of the year before.
    Day first = Day(thisMonth - std::chrono::months(1));
    return DayRange{first, Day(thisMonth) - days(1)};
  }
  if (range == "custom") {
    auto start = ParseDate(from), end = ParseDate(to);
    if (!start || !end) return std::nullopt;
    // Must come before the checks below: a range starting tomorrow then has its start after its
    // end and is refused, and the length is measured on the shortened range.
    if (*end > today) *end = today;
    // The + 1 counts both ends: 2023-01-01 to 2024-01-01 is 365 days apart, 366 in all, and just
    // passes.
    if (*start > *end || daysBetween(*start, *end) + 1 > 366) return std::nullopt;
    return DayRange{*start, *end};
  }
  return std::nullopt;
}

std::string formatUptime(int64_t seconds) {
  // Each remainder removes the larger units first: 90000 s is 1 day with 3600 s left, so 1 hour
  // and 0 minutes.
  int64_t days = seconds / 86400, hours = (seconds % 86400) / 3600, minutes = (seconds % 3600) / 60;
  if (days > 0) return fmt::format("{}天{}小时", days, hours);
  if (hours > 0) return fmt::format("{}小时{}分钟", hours, minutes);
  return fmt::format("{}分钟", minutes);
}

}  // namespace stats
