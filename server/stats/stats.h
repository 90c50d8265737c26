// Live statistics of the server, kept in memory: message and bulletin
// counters, the request rate with today's peak, the push counters, the
// in-flight requests of each module, the hourly and daily trends, and the
// records the console shows. Only the daily rows are stored
// (vorn_stats_daily), by the trend collector and at process stop.
//
// The counting operations sit on every message and on every Login and
// Storage request: each one is a single atomic operation, with no lock and
// no allocation.
//
// Every time read goes through one clock, which tests replace; the rate
// sampler (every second) and the trend collector (every 60 s) are plain
// functions that Init puts on timers and tests call directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace comm {
class Any;
}

namespace stats {

// ---- counting (from the message path, the Storage service and the push client) ----

void RecordInbound();              // one message stored
void RecordOutboundN(int64_t n);   // a packet queued on n connections
void RecordSingleChat();
void RecordGroupChat();
void RecordOffline();              // a receiver without a connection
void RecordOfflineN(int64_t n);
void RecordBroadcast();            // a bulletin created
void RecordPushTotal();
void RecordPushSuccess();
void RecordPushFailed();
void RecordPushDropped();
void RecordPushNoDevice();
void SetPushLoad(int64_t n);
void SetPushWorkers(int64_t n);
// In-flight requests of a module ("Login", "Storage"; "Kernel" stays 0).
// The three names of the server take no lock; another name is made on
// first use under the counters' lock.
void LoadInc(std::string_view module);
void LoadDec(std::string_view module);
int64_t GetModuleLoad(std::string_view module);

// ---- start and stop ----

// Once per process (later calls do nothing), after the database is open:
// records the start time, reads the bulletin count, starts the online-user
// sweep, loads today's row and the totals of earlier days, and starts the
// 1 s rate sampler and the 60 s trend collector.
void Init();
// At process stop, before the database closes: folds the counts since the
// collector's last tick, saves today's row, and ends the collector (no later
// tick writes to the database).
void Flush();

// ---- records for the console (keys as written, in this order) ----

struct RealtimeStats {
  int64_t online_count = 0, active_count = 0, inbound_qps = 0, outbound_qps = 0, peak_qps = 0;
  std::string peak_time;  // "15:04:05"; "-" before any peak
};
struct MessageStats {
  int64_t single_total = 0, group_total = 0, broadcast_total = 0, offline_total = 0;
  int single_ratio = 0, group_ratio = 0;  // percent
  std::string since;                      // first recorded day (all-time view)
  std::string from, to;                   // range view; left out when empty
};
struct PushStats {
  int64_t total_count = 0, success_count = 0, failed_count = 0, dropped_count = 0, no_device_count = 0;
  double success_rate = 0;  // percent of success + failed
  int64_t current_load = 0, max_workers = 0;
  std::string start_time;  // "2006-01-02 15:04:05"
};
struct SystemStats {
  int64_t uptime = 0;  // seconds since Init
  std::string uptime_str, hostname, version;
  double cpu_percent = 0, memory_percent = 0;
  uint64_t memory_used = 0, memory_total = 0;
  double disk_percent = 0;
  uint64_t disk_used = 0, disk_total = 0;
  int goroutines = 1;  // threads of the process + background jobs queued or running
};
struct LoadStats {
  int64_t kernel = 0, login = 0, storage = 0;
};
struct DashboardStats {
  RealtimeStats realtime;
  MessageStats message;
  PushStats push;
  SystemStats system;
  LoadStats load;
};

comm::Any ToAny(const RealtimeStats& s);
comm::Any ToAny(const MessageStats& s);
comm::Any ToAny(const PushStats& s);
comm::Any ToAny(const SystemStats& s);
comm::Any ToAny(const LoadStats& s);
comm::Any ToAny(const DashboardStats& s);

RealtimeStats GetRealtimeStats();
// All time: earlier days' totals plus today.
MessageStats GetMessageStats();
// A range of ResolveDateRange; nullopt when it does not resolve (the console
// answers "invalid date range").
std::optional<MessageStats> GetMessageStatsRange(std::string_view range, std::string_view from, std::string_view to);
PushStats GetPushStats();
SystemStats GetSystemStats();
// Negative counts shown as 0.
LoadStats GetLoadStats();
DashboardStats GetDashboardStats();
int64_t GetTotalMessageCount();
struct ChatCounts {
  int64_t single = 0, group = 0, offline = 0;
};
ChatCounts GetTotalChatCounts();  // offline left 0

// ---- days and ranges ----

// A calendar day in the local time zone.
using Day = std::chrono::sys_days;
struct DayRange {
  Day start, end;  // both included
};
// "today", "yesterday", "7d", "30d", "lastweek" (weeks begin on Monday),
// "lastmonth", "custom" (from/to as YYYY-MM-DD; an end after today becomes
// today; at most 366 days); nullopt for anything else or a bad custom range.
std::optional<DayRange> ResolveDateRange(std::string_view range, std::string_view from, std::string_view to);
// Whole days from a to b (negative when b is earlier).
int64_t daysBetween(Day a, Day b);
// Today's one-to-one, group and offline counts, including those not yet
// folded by the collector.
ChatCounts todayChatCounts();
// "%d天%d小时", "%d小时%d分钟" or "%d分钟".
std::string formatUptime(int64_t seconds);
// The one-to-one and group ratios in percent, rounded half up; 0 and 0 when
// both counts are 0.
std::pair<int, int> chatRatios(int64_t single, int64_t group);

// ---- trends ----

struct TrendsDataPoint {
  std::string label;
  int64_t online_peak = 0, single_chat = 0, group_chat = 0, qps_peak = 0;
  bool live = false;
};
struct TrendsSummary {
  int64_t max_online = 0, total_messages = 0, max_qps = 0, avg_online = 0;
};
struct TrendsResponse {
  std::string range;
  TrendsSummary summary;
  std::vector<TrendsDataPoint> points;
  std::string from, to;  // left out when empty
};
comm::Any ToAny(const TrendsResponse& r);

// "7d", "30d": daily points ending today; "custom", "lastweek", "lastmonth":
// the days of ResolveDateRange (nullopt when it does not resolve); anything
// else: the last 24 hours, range "24h".
std::optional<TrendsResponse> GetTrendsData(std::string_view range, std::string_view from, std::string_view to);

struct AllTimeCounts {
  int64_t single = 0, group = 0, offline = 0;
  std::string since;  // first recorded day, else the start day ("2006-01-02")
};
AllTimeCounts GetAllTimeCounts();

// ---- ticks and test hooks ----

// The clock is the process's (comm/comm_clock.h); tests set it there.
// One step of the rate sampler (every second).
void qpsCalculator();
// One step of the trend collector (every 60 s).
void trendsCollector();
// Loads the stored days and starts the collector's bookkeeping at the
// clock's now, as Init does, without timers.
void initTrendsCollectorForTest();
// Everything back to the state before Init; the start time becomes now.
void ResetForTest();

}  // namespace stats
