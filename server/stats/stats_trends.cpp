// The trend collector: folds the running counters and the online count into
// hourly and daily figures once a minute, keeps the last 24 hours and 31
// days in memory, and stores one row per day.
#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "server/db/dao_stats.h"
#include "server/kernel/online_stats.h"
#include "server/stats/stats.h"
#include "server/stats/stats_internal.h"

namespace stats {

using namespace internal;

namespace {

constexpr int kPersistEvery = 10;      // ticks: today's row every 10 minutes
// Serves twice: as the row limit of the startup load and as the age limit when a day ends. When
// the date turns to 2025-03-11, entries before 2025-02-08 leave gDayMap.
constexpr int kDaysKept = 31;
constexpr int64_t kHourWindow = 82800;  // 23 hours: older slots count as empty

// Figures of the running day. The average is not kept here, only its sum and sample count, so it
// can be worked out at any moment with avgOf.
struct DayCounters {
  Counter onlinePeak, qpsPeak, single, group, offline, onlineSum, onlineSamples;
};
struct HourCounters {
  Counter hourStart, onlinePeak, qpsPeak, single, group, onlineSum, onlineSamples;
};

// One finished hour. currentHourPoint fills it by position, so the order of the fields must match
// the order of its loads. hourStart is in seconds and tells today's slot from yesterday's for the
// same hour.
struct HourSlot {
  int hour = 0;
  int64_t onlinePeak = 0, single = 0, group = 0, qpsPeak = 0, hourStart = 0, onlineSum = 0, onlineSamples = 0;
};

// Filled by position in dailyPointFromRecord, so the field order matters. Date is only the label;
// the key in DayMap is the full date, which sorts by time as text.
struct TrendsDailyPoint {
  std::string Date;  // label "01/02"
  int64_t OnlinePeak = 0, SingleChat = 0, GroupChat = 0, QPSPeak = 0, Offline = 0, OnlineAvg = 0, OnlineSamples = 0;
};
using DayMap = std::map<std::string, TrendsDailyPoint, std::less<>>;

DayCounters gDay;
HourCounters gHour;
Counter gSnapSingle, gSnapGroup, gSnapOffline;  // running counters at the last tick
Counter gPrevSingle, gPrevGroup, gPrevOffline;  // totals of earlier days

std::shared_mutex gFirstDateMu;
std::string gFirstDate;

std::shared_mutex gSlotsMu;
// Indexed by local hour, 0 to 23. A slot is written only when its hour ends, so until then the
// running hour's slot still holds older figures.
std::array<HourSlot, 24> gSlots{};

std::shared_mutex gDayMapMu;
// Ended days only. Today's figures stay in gDay until the date turns.
DayMap gDayMap;

// The collector's own bookkeeping: one writer at a time (ticks and Flush).
std::mutex gCollectMu;
bool gStarted = false;
bool gEnded = false;  // after Flush: no more writes
// -1 until the collector starts. Atomic because the hourly answer reads it without gCollectMu.
std::atomic<int> gRecordedHour{-1};
// The date that the figures in gDay belong to, and so the key of the row when that day ends.
std::string gRecordedDate;
int gTicks = 0;

// Whole-number division: online samples 2, 1 and 1 give 4 / 3 = 1. No samples give 0 instead of a
// division by zero.
int64_t avgOf(int64_t sum, int64_t samples) { return samples > 0 ? sum / samples : 0; }

int64_t positive(int64_t v) { return v > 0 ? v : 0; }

// A date that cannot be parsed is kept as it stands for the label.
TrendsDailyPoint dailyPointFromRecord(const db::StatsDaily& r) {
  auto day = ParseDate(r.Date);
  return {day ? DayLabel(*day) : r.Date, r.OnlinePeak, r.SingleChat, r.GroupChat, r.QPSPeak,
          r.OfflineCount, r.OnlineAvg, r.OnlineSamples};
}

db::StatsDaily currentDayRecord(const std::string& date) {
  db::StatsDaily r;
  r.Date = date;
  r.OnlinePeak = gDay.onlinePeak.Load();
  r.SingleChat = gDay.single.Load();
  r.GroupChat = gDay.group.Load();
  r.QPSPeak = gDay.qpsPeak.Load();
  r.OfflineCount = gDay.offline.Load();
  r.OnlineSamples = gDay.onlineSamples.Load();
  r.OnlineAvg = avgOf(gDay.onlineSum.Load(), r.OnlineSamples);
  return r;
}

HourSlot currentHourPoint(int hour) {
  return {hour,
          gHour.onlinePeak.Load(),
          gHour.single.Load(),
          gHour.group.Load(),
          gHour.qpsPeak.Load(),
          gHour.hourStart.Load(),
          gHour.onlineSum.Load(),
          gHour.onlineSamples.Load()};
}

// Saves the day counters as the row of `date`; returns the row.
db::StatsDaily persistTrendsDay(const std::string& date) {
  db::StatsDaily row = currentDayRecord(date);
  (void)db::SaveStatsDaily(row);  // a failed save is made good by the next one
  return row;
}

// Must run before resetTrendsHourlyPeaks, which zeroes what is copied here. The hour is used as an
// index, so it must be 0 to 23, never the -1 of a collector that has not started.
void flushTrendsHourlyData(int hour) {
  HourSlot slot = currentHourPoint(hour);
  std::unique_lock lock(gSlotsMu);
  gSlots[static_cast<size_t>(hour)] = slot;
}

// hourStart takes the hour of now, even if hours were skipped in between. The slots of skipped
// hours keep their old hourStart, by which the hourly answer finds them too old.
void resetTrendsHourlyPeaks(TimePoint now) {
  for (auto* c : {&gHour.onlinePeak, &gHour.qpsPeak, &gHour.single, &gHour.group, &gHour.onlineSum,
                  &gHour.onlineSamples})
    c->Store(0);
  gHour.hourStart.Store(hourStart(now));
}

void resetTrendsDailyPeaks() {
  for (auto* c : {&gDay.onlinePeak, &gDay.qpsPeak, &gDay.single, &gDay.group, &gDay.offline, &gDay.onlineSum,
                  &gDay.onlineSamples})
    c->Store(0);
}

// Closes a day. One snapshot of the counters feeds the stored row, the day map and the totals of
// earlier days, so the three agree even when the save fails.
void flushTrendsDailyData(const std::string& date, TimePoint now) {
  db::StatsDaily row = persistTrendsDay(date);
  {
    std::unique_lock lock(gDayMapMu);
    gDayMap[date] = dailyPointFromRecord(row);
    std::string oldest = DateText(LocalDay(now) - std::chrono::days(kDaysKept));
    // The keys are in date order, so everything before the first kept date goes in one erase.
    gDayMap.erase(gDayMap.begin(), gDayMap.lower_bound(oldest));
  }
  gPrevSingle.Add(row.SingleChat);
  gPrevGroup.Add(row.GroupChat);
  gPrevOffline.Add(row.OfflineCount);
  std::unique_lock lock(gFirstDateMu);
  // Dates compare as text in time order. The first date only ever moves back, or is set when no
  // earlier day was known.
  if (gFirstDate.empty() || date < gFirstDate) gFirstDate = date;
}

// Moves what the running counters gained since the last tick into the hour
// and the day.
void foldDeltas() {
  // Each counter is loaded once, and the same value gives the difference and the new snapshot. A
  // message counted meanwhile is left for the next fold; a second load would lose it.
  int64_t single = gSingle.Load(), group = gGroup.Load(), offline = gOffline.Load();
  // A running counter below its snapshot adds nothing, and the snapshot then follows it down.
  if (int64_t d = single - gSnapSingle.Load(); d > 0) {
    gHour.single.Add(d);
    gDay.single.Add(d);
  }
  if (int64_t d = group - gSnapGroup.Load(); d > 0) {
    gHour.group.Add(d);
    gDay.group.Add(d);
  }
  if (int64_t d = offline - gSnapOffline.Load(); d > 0) gDay.offline.Add(d);
  gSnapSingle.Store(single);
  gSnapGroup.Store(group);
  gSnapOffline.Store(offline);
}

// Takes one online sample into the peaks, sums and sample counts of both hour and day, then folds
// the message counts.
void updateTrendsPeaks() {
  auto n = static_cast<int64_t>(kernel::GetUserOnlineCount());
  atomicMax(gHour.onlinePeak.v, n);
  atomicMax(gDay.onlinePeak.v, n);
  gHour.onlineSum.Add(n);
  gDay.onlineSum.Add(n);
  gHour.onlineSamples.Add(1);
  gDay.onlineSamples.Add(1);
  foldDeltas();
}

// One collector step at now; sample: take an online sample (a tick), else
// only fold (the stop); save: store today's row whatever the tick count.
// Called under gCollectMu.
void collect(TimePoint now, bool sample, bool save) {
  if (sample) {
    updateTrendsPeaks();
  } else {
    foldDeltas();
  }
  // The hour and the date are compared after folding, so counts made since
  // the last tick go to the hour and the day that just ended.
  int hour = LocalTm(now).tm_hour;
  if (hour != gRecordedHour.load()) {
    // The slot is written before the reset and before the new hour is recorded. At midnight this
    // branch runs first and fills slot 23, then the code below closes the day.
    flushTrendsHourlyData(gRecordedHour.load());
    resetTrendsHourlyPeaks(now);
    gRecordedHour.store(hour);
  }
  std::string today = DateText(LocalDay(now));
  if (today == gRecordedDate) {
    if (sample) ++gTicks;
    // Only ticks count towards the regular save: with kPersistEvery at 10, the 10th, 20th and 30th
    // tick save. A stop saves through the save flag.
    if (save || (sample && gTicks % kPersistEvery == 0)) persistTrendsDay(today);
    return;
  }
  flushTrendsDailyData(gRecordedDate, now);
  // Only after flushTrendsDailyData has stored the figures and added them to the earlier days'
  // totals; the other way round the ended day would be lost.
  resetTrendsDailyPeaks();
  gRecordedDate = today;
  // The tick that turns the day is not counted, so the new day's first regular save comes with the
  // 10th tick after it.
  gTicks = 0;
  if (save) persistTrendsDay(today);
}

// Restores today's counters, the recent days and the all-time totals. A query that fails leaves
// its part as it was.
void loadTrendsFromDB(TimePoint now) {
  std::string today = DateText(LocalDay(now));
  if (auto rows = db::GetRecentStatsDaily(kDaysKept)) {
    std::unique_lock lock(gDayMapMu);
    for (const auto& r : *rows) {
      if (r.Date == today) {
        gDay.onlinePeak.Store(r.OnlinePeak);
        gDay.qpsPeak.Store(r.QPSPeak);
        gDay.single.Store(r.SingleChat);
        gDay.group.Store(r.GroupChat);
        gDay.offline.Store(r.OfflineCount);
        // The row holds the average, not the sum, so the sum is rebuilt: average 3 over 20 samples
        // gives 60, and one more sample of 1 makes 61 / 21 = 2.
        gDay.onlineSum.Store(r.OnlineAvg * r.OnlineSamples);
        gDay.onlineSamples.Store(r.OnlineSamples);
      } else {
        gDayMap[r.Date] = dailyPointFromRecord(r);
      }
    }
  }
  // Totals stop before today because today's row is already in gDay and would otherwise count
  // twice. They also cover days too old for gDayMap.
  if (auto totals = db::GetStatsDailyTotalsBefore(today)) {
    gPrevSingle.Store(totals->SingleChat);
    gPrevGroup.Store(totals->GroupChat);
    gPrevOffline.Store(totals->OfflineCount);
    std::unique_lock lock(gFirstDateMu);
    gFirstDate = totals->FirstDate;
  }
}

TrendsDataPoint pointOf(std::string label, int64_t online, int64_t single, int64_t group, int64_t qps) {
  return TrendsDataPoint{std::move(label), online, single, group, qps, false};
}

TrendsResponse getTrendsHourlyResponse() {
  std::array<HourSlot, 24> slots;
  {
    std::shared_lock lock(gSlotsMu);
    // Works on a copy, so the lock is not held while the answer is built.
    slots = gSlots;
  }
  int m = gRecordedHour.load();
  if (m < 0) m = LocalTm(Now()).tm_hour;  // before the collector started
  int64_t current = gHour.hourStart.Load();
  // The running hour comes from the live counters, replacing whatever its slot holds from an
  // earlier day.
  slots[static_cast<size_t>(m)] = currentHourPoint(m);

  TrendsResponse r;
  r.range = "24h";
  int64_t sum = 0, samples = 0;
  for (int j = 0; j < 24; ++j) {
    // Starts one hour after the current one and ends with it: at m = 11 the order is 12, 13, up to
    // 23, then 0 up to 11.
    int w = (m + 1 + j) % 24;
    HourSlot s = slots[static_cast<size_t>(w)];
    // At 11:00, yesterday's 12:00 slot is exactly 82800 seconds old and stays, while yesterday's
    // 10:00 slot is 25 hours old and is emptied.
    if (s.hourStart < current - kHourWindow) s = HourSlot{};
    auto p = pointOf(fmt::format("{:02}:00", w), s.onlinePeak, s.single, s.group, s.qpsPeak);
    p.live = j == 23;
    r.summary.max_online = std::max(r.summary.max_online, s.onlinePeak);
    r.summary.max_qps = std::max(r.summary.max_qps, s.qpsPeak);
    r.summary.total_messages += s.single + s.group;
    sum += s.onlineSum;
    samples += s.onlineSamples;
    r.points.push_back(std::move(p));
  }
  r.summary.avg_online = avgOf(sum, samples);
  return r;
}

// Gives one point for each of count days from start; a day without an entry in days becomes a
// point of zeros.
TrendsResponse buildTrendsDailyResponse(Day start, int64_t count, std::string range, const DayMap& days) {
  Day today = LocalDay(Now());
  TrendsResponse r;
  r.range = std::move(range);
  int64_t weighted = 0, samples = 0;
  for (int64_t i = 0; i < count; ++i) {
    Day day = start + std::chrono::days(i);
    TrendsDailyPoint d;
    bool live = day == today;
    // Today is taken from the counters even if days holds a row for it, since that row may be up
    // to several ticks behind.
    if (live) {
      d = dailyPointFromRecord(currentDayRecord(DateText(day)));
    } else if (auto it = days.find(DateText(day)); it != days.end()) {
      d = it->second;
    }
    auto p = pointOf(DayLabel(day), d.OnlinePeak, d.SingleChat, d.GroupChat, d.QPSPeak);
    p.live = live;
    r.summary.max_online = std::max(r.summary.max_online, d.OnlinePeak);
    r.summary.max_qps = std::max(r.summary.max_qps, d.QPSPeak);
    r.summary.total_messages += d.SingleChat + d.GroupChat;
    // Weights each day by its samples: averages 4 over 30 and 3 over 20 give 180 / 50 = 3.
    weighted += d.OnlineAvg * d.OnlineSamples;
    samples += d.OnlineSamples;
    r.points.push_back(std::move(p));
  }
  r.summary.avg_online = avgOf(weighted, samples);
  return r;
}

TrendsResponse getTrendsDailyResponse(int64_t count, std::string range) {
  // Today is one of the count days: 7 days ending on 03/11 start on 03/05.
  Day start = LocalDay(Now()) - std::chrono::days(count - 1);
  std::shared_lock lock(gDayMapMu);
  return buildTrendsDailyResponse(start, count, std::move(range), gDayMap);
}

// Reads the database, since a range may reach further back than gDayMap. If the read fails, the
// days other than today show zeros.
TrendsResponse getTrendsDateRangeResponse(const DayRange& dr, std::string range) {
  DayMap days;
  if (auto rows = db::GetStatsDailyRange(DateText(dr.start), DateText(dr.end))) {
    for (const auto& row : *rows) days[row.Date] = dailyPointFromRecord(row);
  }
  // Both ends belong to the range, hence the + 1: February 1 to 28 gives 28 points.
  TrendsResponse r = buildTrendsDailyResponse(dr.start, daysBetween(dr.start, dr.end) + 1, std::move(range), days);
  r.from = DateText(dr.start);
  r.to = DateText(dr.end);
  return r;
}

}  // namespace

namespace internal {

// Raises the peaks directly, without gCollectMu and without waiting for a tick.
void trendsObserveQPS(int64_t s) {
  atomicMax(gHour.qpsPeak.v, s);
  atomicMax(gDay.qpsPeak.v, s);
}

void initTrendsCollector(TimePoint now) {
  loadTrendsFromDB(now);
  std::lock_guard lock(gCollectMu);
  gHour.hourStart.Store(hourStart(now));
  gRecordedDate = DateText(LocalDay(now));
  gRecordedHour.store(LocalTm(now).tm_hour);
  // Folding starts from the present values; with older snapshots the first tick would add counts
  // made before the start.
  gSnapSingle.Store(gSingle.Load());
  gSnapGroup.Store(gGroup.Load());
  gSnapOffline.Store(gOffline.Load());
  gTicks = 0;
  gStarted = true;
  gEnded = false;
}

void ResetTrendsForTest() {
  std::lock_guard lock(gCollectMu);
  resetTrendsDailyPeaks();
  for (auto* c : {&gHour.hourStart, &gSnapSingle, &gSnapGroup, &gSnapOffline, &gPrevSingle, &gPrevGroup,
                  &gPrevOffline})
    c->Store(0);
  resetTrendsHourlyPeaks(Now());
  // resetTrendsHourlyPeaks has just set this to the current hour, so it is cleared again.
  gHour.hourStart.Store(0);
  {
    std::unique_lock l(gSlotsMu);
    gSlots = {};
  }
  {
    std::unique_lock l(gDayMapMu);
    gDayMap.clear();
  }
  {
    std::unique_lock l(gFirstDateMu);
    gFirstDate.clear();
  }
  gStarted = false;
  gEnded = false;
  gRecordedHour.store(-1);
  gRecordedDate.clear();
  gTicks = 0;
}

}  // namespace internal

void trendsCollector() {
  std::lock_guard lock(gCollectMu);
  if (!gStarted || gEnded) return;
  collect(Now(), true, false);
}

// The last step: folds what is pending without an online sample and saves at once. Afterwards
// ticks and further calls do nothing until the collector is started again.
void Flush() {
  std::lock_guard lock(gCollectMu);
  if (!gStarted || gEnded) return;
  collect(Now(), false, true);
  gEnded = true;
}

void initTrendsCollectorForTest() { initTrendsCollector(Now()); }

// Adds what the running counters gained since the last fold, so a message shows at once and not
// only after the next tick.
ChatCounts todayChatCounts() {
  return {gDay.single.Load() + positive(gSingle.Load() - gSnapSingle.Load()),
          gDay.group.Load() + positive(gGroup.Load() - gSnapGroup.Load()),
          gDay.offline.Load() + positive(gOffline.Load() - gSnapOffline.Load())};
}

AllTimeCounts GetAllTimeCounts() {
  ChatCounts today = todayChatCounts();
  AllTimeCounts a{today.single + gPrevSingle.Load(), today.group + gPrevGroup.Load(),
                  today.offline + gPrevOffline.Load(), {}};
  {
    std::shared_lock lock(gFirstDateMu);
    a.since = gFirstDate;
  }
  // With no earlier day known, counting is said to begin on the day the server started.
  if (a.since.empty()) a.since = DateText(LocalDay(StartTime()));
  return a;
}

// The 7 and 30 day views fit in the days held in memory. Only a date range that does not resolve
// gives nullopt; an unknown range name gets the 24 hour answer.
std::optional<TrendsResponse> GetTrendsData(std::string_view range, std::string_view from, std::string_view to) {
  if (range == "7d") return getTrendsDailyResponse(7, "7d");
  if (range == "30d") return getTrendsDailyResponse(30, "30d");
  if (range == "custom" || range == "lastweek" || range == "lastmonth") {
    auto dr = ResolveDateRange(range, from, to);
    if (!dr) return std::nullopt;
    return getTrendsDateRangeResponse(*dr, std::string(range));
  }
  return getTrendsHourlyResponse();
}

}  // namespace stats
