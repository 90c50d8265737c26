// Counters, the rate sampler, date ranges, ratios, text forms and the
// records' JSON, with the test clock.
#include "server/stats/stats.h"

#include <gtest/gtest.h>

#include "server/comm/comm_json.h"
#include "server/comm/comm_version.h"
#include "server/stats/stats_test_util.h"

namespace stats {
namespace {

using namespace testutil;

// Drives the statistics through their public functions and compares the records with exact figures
// and texts. The fixture sets the clock and resets the counters and online trackers before each
// test, so no test depends on the counts of another. Time moves only when a test sets or advances
// the clock, which makes rates, peaks, ranges and uptime predictable. Most records are compared as
// whole JSON texts, so a renamed or reordered key fails as surely as a wrong number.
std::string Text(Day d) {
  std::chrono::year_month_day ymd(d);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string JSON(const comm::Any& v) {
  auto t = comm::json::Encode(v);
  // The streamed error text is evaluated only when the check fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(t) << t.error().Text();
  return t ? *t : "";
}

// The clock is a member, so it is installed and the zone is set before SetUp runs; its destructor
// removes it again after each test.
class StatsTest : public ::testing::Test {
 protected:
  // The reset makes this moment the start time, which the push record's start_time and the uptime
  // test rely on.
  void SetUp() override { ResetAll(clock, "2025-03-10 22:59:30"); }
  TestClock clock;
};

TEST_F(StatsTest, ResolveDateRange) {
  struct Case {
    const char* now;  // local date-time
    const char* range;
    const char* from;
    const char* to;
    const char* start;  // "" = does not resolve
    const char* end;
  };
  const Case cases[] = {
      {"2025-03-10 00:00:00", "today", "", "", "2025-03-10", "2025-03-10"},
      {"2025-03-10 23:59:59", "yesterday", "", "", "2025-03-09", "2025-03-09"},
      {"2025-03-10 12:00:00", "7d", "", "", "2025-03-04", "2025-03-10"},
      {"2025-03-10 12:00:00", "30d", "", "", "2025-02-09", "2025-03-10"},
      // Asked on a Monday: the seven days ending yesterday.
      {"2025-03-10 08:00:00", "lastweek", "", "", "2025-03-03", "2025-03-09"},
      // Asked on a Sunday: Monday 13 days ago to Sunday 7 days ago.
      {"2025-03-16 08:00:00", "lastweek", "", "", "2025-03-03", "2025-03-09"},
      {"2024-03-15 08:00:00", "lastmonth", "", "", "2024-02-01", "2024-02-29"},
      {"2025-03-15 08:00:00", "lastmonth", "", "", "2025-02-01", "2025-02-28"},
      {"2025-01-05 08:00:00", "lastmonth", "", "", "2024-12-01", "2024-12-31"},
      // 366 days counting both ends (across a non-leap year) is the most.
      {"2025-03-10 12:00:00", "custom", "2023-01-01", "2024-01-01", "2023-01-01", "2024-01-01"},
      {"2025-03-10 12:00:00", "custom", "2023-01-01", "2024-01-02", "", ""},
      // An end after today becomes today.
      {"2025-03-10 12:00:00", "custom", "2025-03-01", "2031-01-01", "2025-03-01", "2025-03-10"},
      {"2025-03-10 12:00:00", "custom", "2025-03-11", "2025-03-12", "", ""},  // start after the clamped end
      {"2025-03-10 12:00:00", "custom", "2025-03-05", "2025-03-04", "", ""},
      {"2025-03-10 12:00:00", "custom", "2025-03-05", "2025-03-05", "2025-03-05", "2025-03-05"},
      {"2025-03-10 12:00:00", "custom", "2025-3-05", "2025-03-06", "", ""},
      {"2025-03-10 12:00:00", "custom", "2025-02-29", "2025-03-06", "", ""},  // no such day
      {"2025-03-10 12:00:00", "custom", "2025-03-05", "", "", ""},
      {"2025-03-10 12:00:00", "custom", "2025/03/05", "2025-03-06", "", ""},
      {"2025-03-10 12:00:00", "custom", " 2025-03-05", "2025-03-06", "", ""},
      {"2025-03-10 12:00:00", "24h", "", "", "", ""},
      {"2025-03-10 12:00:00", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    // Names the table row in the message of any check that fails below.
    SCOPED_TRACE(fmt::format("{} {} {} {}", c.now, c.range, c.from, c.to));
    // Ranges are resolved against the clock's now, so it has to be set before the call in each
    // case.
    clock.Set(c.now);
    auto r = ResolveDateRange(c.range, c.from, c.to);
    if (std::string(c.start).empty()) {
      // r is dereferenced only if the check fails, that is, when a range did come back.
      EXPECT_FALSE(r) << Text(r->start) << " " << Text(r->end);
      continue;
    }
    // Stops the test here, because reading an empty optional below would be undefined.
    ASSERT_TRUE(r);
    EXPECT_EQ(Text(r->start), c.start);
    EXPECT_EQ(Text(r->end), c.end);
  }
}

TEST_F(StatsTest, RatiosAndUptimeTexts) {
  struct Ratio {
    int64_t single, group;
    int singleRatio, groupRatio;
  };
  // 1 and 7 is the exact half: 12.5 becomes 13 and group takes the remaining 87. 0 and 0 covers
  // the early return that avoids a division by zero.
  for (const auto& c : {Ratio{0, 0, 0, 0}, Ratio{1, 2, 33, 67}, Ratio{1, 1, 50, 50}, Ratio{2, 1, 67, 33},
                        Ratio{1, 7, 13, 87}, Ratio{5, 0, 100, 0}}) {
    EXPECT_EQ(chatRatios(c.single, c.group), std::make_pair(c.singleRatio, c.groupRatio)) << c.single << "/" << c.group;
  }
  struct Uptime {
    int64_t seconds;
    const char* text;
  };
  // The values sit on the edges of the units: 59 s is still 0 minutes, 86399 s is the last second
  // shown without days, and 90000 s shows that minutes are dropped once there are days.
  for (const auto& c : {Uptime{0, "0分钟"}, Uptime{59, "0分钟"}, Uptime{60, "1分钟"}, Uptime{3600, "1小时0分钟"},
                        Uptime{3660, "1小时1分钟"}, Uptime{86399, "23小时59分钟"}, Uptime{90000, "1天1小时"},
                        Uptime{86400 * 400, "400天0小时"}}) {
    EXPECT_EQ(formatUptime(c.seconds), c.text) << c.seconds;
  }
}

TEST_F(StatsTest, RateRingAndTodaysPeak) {
  // 15 inbound and 10 outbound in one slot: 3 and 2 per second for the five
  // samples that still see the slot, then 0.
  for (int i = 0; i < 15; ++i) RecordInbound();
  RecordOutboundN(10);
  // Counting alone sets no peak; that takes a run of qpsCalculator.
  EXPECT_EQ(GetRealtimeStats().peak_time, "-");
  const int64_t inbound[] = {3, 3, 3, 3, 3, 0};
  for (int i = 0; i < 6; ++i) {
    // The clock advances after each sample, so the first one runs in the second of the messages
    // and the sixth runs five seconds later, when their slot no longer counts.
    qpsCalculator();
    RealtimeStats r = GetRealtimeStats();
    EXPECT_EQ(r.inbound_qps, inbound[i]) << "sample " << i + 1;
    // Outbound is 10 / 5 = 2 while inbound is 3, and both fall to 0 together, so 3 * 2 / 3 and 0 *
    // 2 / 3 give the expected values.
    EXPECT_EQ(r.outbound_qps, inbound[i] * 2 / 3) << "sample " << i + 1;
    clock.Advance(std::chrono::seconds(1));
  }
  RealtimeStats r = GetRealtimeStats();
  // The peak is inbound and outbound together, 3 + 2. The next four samples reach 5 as well, yet
  // the time stays that of the first: only a higher value moves it.
  EXPECT_EQ(r.peak_qps, 5);
  EXPECT_EQ(r.peak_time, "22:59:30");

  // Three in one slot never show (3 / 5 is 0).
  for (int i = 0; i < 3; ++i) RecordInbound();
  for (int i = 0; i < 6; ++i) {
    qpsCalculator();
    EXPECT_EQ(GetRealtimeStats().inbound_qps, 0);
  }

  // A new day starts the peak again; an all-zero day keeps the old time text.
  clock.Set("2025-03-11 00:00:05");
  qpsCalculator();
  r = GetRealtimeStats();
  EXPECT_EQ(r.peak_qps, 0);
  EXPECT_EQ(r.peak_time, "22:59:30");
  for (int i = 0; i < 10; ++i) RecordInbound();
  qpsCalculator();
  r = GetRealtimeStats();
  // Ten messages give 10 / 5 = 2 with nothing outbound, which beats the day's peak of 0 and so
  // replaces the old time text too.
  EXPECT_EQ(r.peak_qps, 2);
  EXPECT_EQ(r.peak_time, "00:00:05");
}

TEST_F(StatsTest, InFlightRequestsPerModule) {
  LoadInc("Login");
  LoadInc("Login");
  LoadInc("Storage");
  LoadDec("Login");
  // Two starts and one end leave Login at 1.
  EXPECT_EQ(JSON(ToAny(GetLoadStats())), R"({"kernel":0,"login":1,"storage":1})");
  LoadDec("Storage");
  LoadDec("Storage");  // an unmatched end shows as 0
  // The raw count keeps its sign; only the record for the console raises it to 0.
  EXPECT_EQ(GetModuleLoad("Storage"), -1);
  EXPECT_EQ(GetLoadStats().storage, 0);
  LoadInc("Tarnwick");  // any other name gets a counter of its own
  LoadInc("Tarnwick");
  EXPECT_EQ(GetModuleLoad("Tarnwick"), 2);
  EXPECT_EQ(GetModuleLoad("Login"), 1);
}

TEST_F(StatsTest, PushCountersAndRate) {
  // With no finished push the rate has to be 0, not the result of a division by zero.
  PushStats p = GetPushStats();
  EXPECT_EQ(JSON(ToAny(p)),
            R"({"total_count":0,"success_count":0,"failed_count":0,"dropped_count":0,"no_device_count":0,)"
            R"("success_rate":0,"current_load":0,"max_workers":0,"start_time":"2025-03-10 22:59:30"})");
  SetPushWorkers(20);
  SetPushLoad(7);
  // The counters are independent of each other: the outcomes below add up to 5 against a total of
  // 4, and the record shows each as counted.
  for (int i = 0; i < 4; ++i) RecordPushTotal();
  RecordPushSuccess();
  for (int i = 0; i < 2; ++i) RecordPushFailed();
  RecordPushDropped();
  RecordPushNoDevice();
  p = GetPushStats();
  // The rate is 1 * 100 / 3, since only the success and the two failures enter it, and it is
  // written unrounded.
  EXPECT_EQ(JSON(ToAny(p)),
            R"({"total_count":4,"success_count":1,"failed_count":2,"dropped_count":1,"no_device_count":1,)"
            R"("success_rate":33.333333333333336,"current_load":7,"max_workers":20,"start_time":"2025-03-10 22:59:30"})");
}

TEST_F(StatsTest, SystemFigures) {
  comm::SetVersion("13.3.4");
  // One hour, one minute and one second after the start; the uptime text drops the second.
  clock.Advance(std::chrono::seconds(3661));
  SystemStats s = GetSystemStats();
  EXPECT_EQ(s.uptime, 3661);
  EXPECT_EQ(s.uptime_str, "1小时1分钟");
  EXPECT_EQ(s.version, "13.3.4");
  // These figures depend on the machine running the test, so they are only checked for being
  // present.
  EXPECT_FALSE(s.hostname.empty());
  EXPECT_GT(s.memory_total, 0u);
  EXPECT_GT(s.disk_total, 0u);
  EXPECT_GE(s.goroutines, 1);
  std::string json = JSON(ToAny(s));
  // The console reads these keys in this order.
  std::vector<std::string> keys = {"uptime",         "uptime_str",  "hostname",     "version",
                                   "cpu_percent",    "memory_percent", "memory_used", "memory_total",
                                   "disk_percent",   "disk_used",   "disk_total",   "goroutines"};
  size_t at = 0;
  for (const auto& k : keys) {
    // Each search starts at the key found before, so a key out of order is not found. The quotes
    // and colon keep "uptime" from matching "uptime_str".
    size_t next = json.find("\"" + k + "\":", at);
    ASSERT_NE(next, std::string::npos) << k << " in " << json;
    at = next;
  }
}

TEST_F(StatsTest, MessageRecordsAndDashboardKeys) {
  RecordSingleChat();
  RecordGroupChat();
  RecordGroupChat();
  RecordOfflineN(4);
  RecordOffline();
  RecordBroadcast();
  MessageStats m = GetMessageStats();
  // Without a stored day the first day is the start day.
  EXPECT_EQ(JSON(ToAny(m)), R"({"single_total":1,"group_total":2,"broadcast_total":1,"offline_total":5,)"
                            R"("single_ratio":33,"group_ratio":67,"since":"2025-03-10"})");
  EXPECT_EQ(GetTotalMessageCount(), 3);
  // The same record is turned into the range view: from and to now appear, while the emptied since
  // keeps its key.
  m.from = "2025-03-01";
  m.to = "2025-03-10";
  m.since.clear();
  EXPECT_EQ(JSON(ToAny(m)), R"({"single_total":1,"group_total":2,"broadcast_total":1,"offline_total":5,)"
                            R"("single_ratio":33,"group_ratio":67,"since":"","from":"2025-03-01","to":"2025-03-10"})");

  // Every field has a different value, so two swapped fields would show in the text.
  RealtimeStats r{1, 2, 3, 4, 5, "01:02:03"};
  EXPECT_EQ(JSON(ToAny(r)),
            R"({"online_count":1,"active_count":2,"inbound_qps":3,"outbound_qps":4,"peak_qps":5,"peak_time":"01:02:03"})");
  std::string dash = JSON(ToAny(GetDashboardStats()));
  // Only the beginning and the section keys are checked, as the system part varies by machine. The
  // online count is 0 because SetUp reset the trackers.
  EXPECT_TRUE(dash.starts_with(R"({"realtime":{"online_count":0,)")) << dash;
  for (const char* k : {R"(,"message":{)", R"(,"push":{)", R"(,"system":{)", R"(,"load":{)"}) {
    EXPECT_NE(dash.find(k), std::string::npos) << k;
  }
  EXPECT_LT(dash.find(R"("message":)"), dash.find(R"("push":)"));
  EXPECT_LT(dash.find(R"("system":)"), dash.find(R"("load":)"));
}

}  // namespace
}  // namespace stats
