// Counters, the request-rate sampler, start-up and stop.
#include "server/stats/stats.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "platform/io/io.h"
#include "server/comm/comm_clock.h"
#include "server/db/dao_stats.h"
#include "server/kernel/online_stats.h"
#include "server/stats/stats_internal.h"

namespace stats {
namespace internal {

// These have external linkage, unlike the counters further down, so other source files of the
// module can use them.
Counter gSingle, gGroup, gOffline;

namespace {

// Holds a tick count in the system clock's own unit, because an atomic integer can be replaced
// while readers run. It is set at load time and again by Init.
std::atomic<int64_t> gStartNs{std::chrono::system_clock::now().time_since_epoch().count()};

}  // namespace

TimePoint Now() { return comm::WallNow(); }

TimePoint StartTime() { return TimePoint(TimePoint::duration(gStartNs.load())); }

// Floor rounds towards the past even before 1970: half a second before the epoch gives -1, where
// plain truncation would give 0.
int64_t Unix(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

// localtime_r fills the caller's own structure, so concurrent calls do not overwrite each other as
// they could with localtime.
std::tm LocalTm(TimePoint t) {
  std::time_t s = static_cast<std::time_t>(Unix(t));
  std::tm tm{};
  ::localtime_r(&s, &tm);
  return tm;
}

Day LocalDay(TimePoint t) {
  std::tm tm = LocalTm(t);
  // tm counts years from 1900 and months from 0, so tm_year 126 with tm_mon 0 is January 2026.
  return Day(std::chrono::year_month_day(std::chrono::year(tm.tm_year + 1900),
                                         std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                         std::chrono::day(static_cast<unsigned>(tm.tm_mday))));
}

std::string DateText(Day d) {
  std::chrono::year_month_day ymd(d);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string DayLabel(Day d) {
  std::chrono::year_month_day ymd(d);
  return fmt::format("{:02}/{:02}", static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

int64_t LocalMidnight(Day d) {
  std::chrono::year_month_day ymd(d);
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  // -1 lets mktime work out whether daylight saving applies on that date; a fixed value could
  // shift the result by an hour.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(::mktime(&tm));
}

// Clears the local minutes and seconds instead of rounding the Unix time, so it also fits zones
// whose offset is not a whole hour: 14:47:10 becomes 14:00:00 local time.
int64_t hourStart(TimePoint t) {
  std::tm tm = LocalTm(t);  // keeps tm_isdst, so a repeated hour resolves to t's own
  tm.tm_min = 0;
  tm.tm_sec = 0;
  return static_cast<int64_t>(::mktime(&tm));
}

// Accepts exactly YYYY-MM-DD. "2026-2-03" fails on its length, and "2026-02-30" passes the digit
// checks but is turned down by ok() because there is no such day.
std::optional<Day> ParseDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto num = [&](size_t at, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day ymd(std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                  std::chrono::day(static_cast<unsigned>(*d)));
  if (!ymd.ok()) return std::nullopt;
  return Day(ymd);
}

// Raises c to n unless it is already that high. A failed exchange reloads cur, so with c at 5 and
// n at 8, another thread storing 9 first ends the loop and 9 stays.
void atomicMax(std::atomic<int64_t>& c, int64_t n) {
  int64_t cur = c.load(std::memory_order_relaxed);
  while (cur < n && !c.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
  }
}

}  // namespace internal

using namespace internal;

namespace {

// One slot is being filled while the other five hold finished seconds, so the rate is an average
// over five.
constexpr int kSlots = 6;

// The rate ring. The slot is the index modulo 6, read without synchronising
// with the sampler: an update racing the sampler's clearing may be lost.
Counter gInbound[kSlots], gOutbound[kSlots];
Counter gSlotIndex;
Counter gInboundRate, gOutboundRate;

Counter gBroadcast;
std::atomic<int64_t> gBroadcastsAtStart{0};

Counter gPushTotal, gPushSuccess, gPushFailed, gPushDropped, gPushNoDevice;
std::atomic<int64_t> gPushLoad{0}, gPushWorkers{0};

// Today's peak rate.
std::shared_mutex gPeakMu;
int64_t gPeak = 0;
// -1 matches no tm_yday, so the first sample starts a new day.
int gPeakDay = -1;  // day of the year
std::string gPeakTime;

// In-flight requests: the server's three modules on fixed counters, any
// other name in the map.
Counter gLoadKernel, gLoadLogin, gLoadStorage;
std::shared_mutex gLoadMu;
// Counters live behind pointers and are not removed while the server runs, so a reference stays
// good after the lock is released. std::less<> allows a lookup by string_view without building a
// string.
std::map<std::string, std::unique_ptr<Counter>, std::less<>> gLoadOther;

Counter* fixedCounter(std::string_view module) {
  if (module == "Login") return &gLoadLogin;
  if (module == "Storage") return &gLoadStorage;
  if (module == "Kernel") return &gLoadKernel;
  return nullptr;
}

// Known names take no lock. Others are looked up under the shared lock first; the second find
// under the exclusive lock is needed because another thread may have added the name in between.
Counter& getCounter(std::string_view module) {
  if (Counter* c = fixedCounter(module)) return *c;
  {
    std::shared_lock lock(gLoadMu);
    auto it = gLoadOther.find(module);
    if (it != gLoadOther.end()) return *it->second;
  }
  std::unique_lock lock(gLoadMu);
  auto it = gLoadOther.find(module);
  if (it == gLoadOther.end()) it = gLoadOther.emplace(std::string(module), std::make_unique<Counter>()).first;
  return *it->second;
}

void updatePeakQPS(int64_t s) {
  TimePoint now = Now();
  std::tm tm = LocalTm(now);
  std::unique_lock lock(gPeakMu);
  if (tm.tm_yday != gPeakDay) {
    gPeak = 0;
    gPeakDay = tm.tm_yday;
  }
  // The comparison is strict, so the time is that of the first sample to reach the peak: 40 at
  // 09:00:00 is not replaced by another 40 at 10:00:00.
  if (gPeak < s) {
    gPeak = s;
    gPeakTime = fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
}

// Runs fn every `every` on the shared I/O context at fixed times (no drift),
// for the life of the process.
void Every(std::chrono::seconds every, std::function<void()> fn) {
  struct Loop {
    std::shared_ptr<boost::asio::steady_timer> timer;
    std::chrono::seconds every;
    std::function<void()> fn;
    void Arm() {
      // Counts from the previous expiry and not from the present, so a late run does not shift the
      // ones after it. The first run comes one full period after the start.
      timer->expires_at(timer->expiry() + every);
      // The handler carries a copy of the Loop, whose shared pointer keeps the timer alive between
      // runs. It arms the timer again after fn returns, so two calls of fn do not overlap.
      timer->async_wait([self = *this](const boost::system::error_code& ec) mutable {
        if (ec) return;
        self.fn();
        self.Arm();
      });
    }
  };
  auto t = std::make_shared<boost::asio::steady_timer>(platform::io::Context());
  t->expires_at(std::chrono::steady_clock::now());
  Loop{t, every, std::move(fn)}.Arm();
}

}  // namespace

void RecordInbound() { gInbound[static_cast<uint64_t>(gSlotIndex.Load()) % kSlots].Add(1); }
void RecordOutboundN(int64_t n) { gOutbound[static_cast<uint64_t>(gSlotIndex.Load()) % kSlots].Add(n); }
void RecordSingleChat() { gSingle.Add(1); }
void RecordGroupChat() { gGroup.Add(1); }
void RecordOffline() { gOffline.Add(1); }
void RecordOfflineN(int64_t n) { gOffline.Add(n); }
void RecordBroadcast() { gBroadcast.Add(1); }
void RecordPushTotal() { gPushTotal.Add(1); }
void RecordPushSuccess() { gPushSuccess.Add(1); }
void RecordPushFailed() { gPushFailed.Add(1); }
void RecordPushDropped() { gPushDropped.Add(1); }
void RecordPushNoDevice() { gPushNoDevice.Add(1); }
void SetPushLoad(int64_t n) { gPushLoad.store(n, std::memory_order_relaxed); }
void SetPushWorkers(int64_t n) { gPushWorkers.store(n, std::memory_order_relaxed); }
void LoadInc(std::string_view module) { getCounter(module).Add(1); }
// Must be paired with a LoadInc of the same name, as nothing stops the count from going below
// zero.
void LoadDec(std::string_view module) { getCounter(module).Add(-1); }
int64_t GetModuleLoad(std::string_view module) { return getCounter(module).Load(); }

// Moves the ring on by one second and averages the five finished slots. With the index at 7, slot
// 2 is cleared, the index becomes 8 and the other slots are summed: 10, 0, 5, 5 and 10 make 30, a
// rate of 6. The division drops fractions, so four requests in five seconds show as 0.
void qpsCalculator() {
  int64_t idx = gSlotIndex.Load();
  int next = static_cast<int>(static_cast<uint64_t>(idx + 1) % kSlots);
  // The slot is cleared before the index moves to it; the other way round, requests already
  // counted for the new second would be wiped.
  gInbound[next].Store(0);
  gOutbound[next].Store(0);
  gSlotIndex.Store(idx + 1);
  int64_t in = 0, out = 0;
  for (int i = 0; i < kSlots; ++i) {
    if (i == next) continue;
    in += gInbound[i].Load();
    out += gOutbound[i].Load();
  }
  in /= kSlots - 1;
  out /= kSlots - 1;
  gInboundRate.Store(in);
  gOutboundRate.Store(out);
  updatePeakQPS(in + out);
  trendsObserveQPS(in + out);
}


void Init() {
  static std::once_flag once;
  // Further calls do nothing, and a call made during the first one waits for it. The timers start
  // last, because the sampler passes its rates on to the trends collector set up just before.
  std::call_once(once, [] {
    gStartNs.store(Now().time_since_epoch().count());
    for (const char* name : {"Kernel", "Login", "Storage"}) getCounter(name);
    gBroadcastsAtStart.store(db::CountBroadcasts());
    kernel::initUserStats();
    initTrendsCollector(Now());
    Every(std::chrono::seconds(1), qpsCalculator);
    // The collector writes to the database: off the I/O threads.
    Every(std::chrono::seconds(60), [] { platform::io::PostWork(trendsCollector); });
  });
}

// Does not undo the once flag: after an Init its timers keep running, and another Init has no
// effect. Clearing the map destroys its counters, so no other thread may be using one.
void ResetForTest() {
  for (auto* c : {&gSingle, &gGroup, &gOffline, &gSlotIndex, &gInboundRate, &gOutboundRate, &gBroadcast, &gPushTotal,
                  &gPushSuccess, &gPushFailed, &gPushDropped, &gPushNoDevice, &gLoadKernel, &gLoadLogin,
                  &gLoadStorage})
    c->Store(0);
  for (int i = 0; i < kSlots; ++i) {
    gInbound[i].Store(0);
    gOutbound[i].Store(0);
  }
  gBroadcastsAtStart.store(0);
  gPushLoad.store(0);
  gPushWorkers.store(0);
  {
    std::unique_lock lock(gPeakMu);
    gPeak = 0;
    gPeakDay = -1;
    gPeakTime.clear();
  }
  {
    std::unique_lock lock(gLoadMu);
    gLoadOther.clear();
  }
  gStartNs.store(Now().time_since_epoch().count());
  ResetTrendsForTest();
}

// ---- readers of this file's counters (records in stats_records.cpp) ----

namespace internal {

RealtimeStats realtimeCounters() {
  RealtimeStats r;
  r.inbound_qps = gInboundRate.Load();
  r.outbound_qps = gOutboundRate.Load();
  // The sampler may be rewriting the peak's time string, so it is copied under the lock.
  std::shared_lock lock(gPeakMu);
  r.peak_qps = gPeak;
  r.peak_time = gPeakTime.empty() ? "-" : gPeakTime;
  return r;
}

PushStats pushCounters() {
  PushStats p;
  p.total_count = gPushTotal.Load();
  p.success_count = gPushSuccess.Load();
  p.failed_count = gPushFailed.Load();
  p.dropped_count = gPushDropped.Load();
  p.no_device_count = gPushNoDevice.Load();
  p.current_load = gPushLoad.load(std::memory_order_relaxed);
  p.max_workers = gPushWorkers.load(std::memory_order_relaxed);
  return p;
}

// Adds the broadcasts found in the database at start to those recorded since, so reading the total
// needs no query.
int64_t broadcastTotal() { return gBroadcastsAtStart.load() + gBroadcast.Load(); }

}  // namespace internal

}  // namespace stats
