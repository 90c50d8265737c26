// State and helpers shared by the files of the statistics; not for other areas.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "server/stats/stats.h"

namespace stats::internal {

using TimePoint = std::chrono::system_clock::time_point;

// The statistics' one clock.
TimePoint Now();
int64_t Unix(TimePoint t);

// Local calendar fields of t.
std::tm LocalTm(TimePoint t);
Day LocalDay(TimePoint t);
// "2006-01-02".
std::string DateText(Day d);
// "01/02".
std::string DayLabel(Day d);
// Unix seconds of the local midnight that starts d.
int64_t LocalMidnight(Day d);
// Unix seconds of the start of t's local hour.
int64_t hourStart(TimePoint t);
// A strict "2006-01-02" that names a real date.
std::optional<Day> ParseDate(std::string_view text);

// One counter on a cache line of its own, so that counters raised by
// different threads do not slow each other down.
struct alignas(64) Counter {
  std::atomic<int64_t> v{0};
  int64_t Load() const { return v.load(std::memory_order_relaxed); }
  void Add(int64_t n) { v.fetch_add(n, std::memory_order_relaxed); }
  void Store(int64_t n) { v.store(n, std::memory_order_relaxed); }
};

// Raises c to n when n is higher.
void atomicMax(std::atomic<int64_t>& c, int64_t n);

// The running counters since process start, read by the trend collector.
extern Counter gSingle, gGroup, gOffline;

// The trend collector's side of the rate sampler.
void trendsObserveQPS(int64_t s);
// Loads the stored days and starts the collector's bookkeeping at now.
void initTrendsCollector(TimePoint now);
// Statistics start time, set by Init.
TimePoint StartTime();
void ResetTrendsForTest();

// The rates and today's peak (no online counts); the push counters (no start
// time); bulletins at start plus those created since.
RealtimeStats realtimeCounters();
PushStats pushCounters();
int64_t broadcastTotal();

}  // namespace stats::internal
