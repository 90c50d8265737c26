// The trend collector on a real SQLite file: ticks across an hour and across
// midnight, the hourly answer with aged slots, the saved rows, a restart that
// resumes today from its stored row, and the range views.
#include <gtest/gtest.h>

#include "server/comm/comm_json.h"
#include "server/db/cloud_audit_test_env.h"
#include "server/db/dao_broadcast.h"
#include "server/db/dao_stats.h"
#include "server/stats/stats.h"
#include "server/stats/stats_test_util.h"

namespace stats {
namespace {

using namespace testutil;
namespace sqltest = platform::sql::testenv;

class TrendsDB : public db::testenv::SchemaDB {
 protected:
  void SetUp() override {
    SchemaDB::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ResetAll(clock, "2025-03-10 10:00:30");
  }
  void TearDown() override {
    kernel::ResetOnlineStatsForTest();
    SchemaDB::TearDown();
  }

  // The stored row of a date, all -1 when there is none.
  db::StatsDaily Row(const std::string& date) {
    auto rows = db::GetStatsDailyRange(date, date);
    EXPECT_TRUE(rows) << rows.error().Text();
    if (!rows || rows->empty()) return {0, date, -1, -1, -1, -1, -1, -1, -1};
    return rows->front();
  }
  static void Messages(int single, int group = 0, int offline = 0) {
    for (int i = 0; i < single; ++i) RecordSingleChat();
    for (int i = 0; i < group; ++i) RecordGroupChat();
    RecordOfflineN(offline);
  }
  void TickAt(const std::string& when) {
    clock.Set(when);
    trendsCollector();
  }
  // label:one-to-one+group of every point with messages, and which is live.
  static std::string Points(const TrendsResponse& r) {
    std::string out;
    for (const auto& p : r.points) {
      if (p.single_chat + p.group_chat == 0 && !p.live) continue;
      out += fmt::format("{}{}:{}+{} ", p.live ? "*" : "", p.label, p.single_chat, p.group_chat);
    }
    return out;
  }

  TestClock clock;
};

INSTANTIATE_TEST_SUITE_P(SQLite, TrendsDB, ::testing::Values(sqltest::EngineCase{"SQLite", platform::sql::Engine::SQLite}),
                         db::testenv::EngineCaseName);

TEST_P(TrendsDB, CollectorAcrossAnHourAndMidnight) {
  clock.Set("2025-03-10 22:59:10");
  initTrendsCollectorForTest();
  kernel::UserLogin(1, "10.0.0.1:1");
  kernel::UserLogin(2, "10.0.0.2:1");

  Messages(3, 1);
  TickAt("2025-03-10 23:00:10");  // folded into 22:00, then the hour turns
  Messages(2);
  kernel::UserLogout(2);
  TickAt("2025-03-10 23:59:50");
  // Counted before midnight's first tick: folded into the ended day and hour 23.
  Messages(4, 0, 1);
  TickAt("2025-03-11 00:00:50");
  EXPECT_EQ(Row("2025-03-11").OnlinePeak, -1) << "the new day has no row before its 10th tick";

  db::StatsDaily ended = Row("2025-03-10");
  EXPECT_EQ((std::array<int64_t, 7>{ended.OnlinePeak, ended.SingleChat, ended.GroupChat, ended.OfflineCount,
                                    ended.OnlineAvg, ended.OnlineSamples, ended.QPSPeak}),
            (std::array<int64_t, 7>{2, 9, 1, 1, 1, 3, 0}));  // samples 2, 1, 1: average 4 / 3

  auto hourly = GetTrendsData("24h", "", "");
  ASSERT_TRUE(hourly);
  EXPECT_EQ(hourly->range, "24h");
  EXPECT_EQ(Points(*hourly), "22:00:3+1 23:00:6+0 *00:00:0+0 ");
  EXPECT_EQ(hourly->points.front().label, "01:00");
  EXPECT_EQ(hourly->summary.total_messages, 10);
  EXPECT_EQ(hourly->summary.max_online, 2);

  // All-time counts: the ended day is now a day before today.
  AllTimeCounts all = GetAllTimeCounts();
  EXPECT_EQ((std::array<int64_t, 3>{all.single, all.group, all.offline}), (std::array<int64_t, 3>{9, 1, 1}));
  EXPECT_EQ(all.since, "2025-03-10");
  Messages(1);
  EXPECT_EQ(todayChatCounts().single, 1) << "not yet folded, still counted";
  EXPECT_EQ(GetTotalMessageCount(), 11);

  auto week = GetTrendsData("7d", "", "");
  ASSERT_TRUE(week);
  EXPECT_EQ(week->points.size(), 7u);
  EXPECT_EQ(week->points.front().label, "03/05");
  EXPECT_EQ(Points(*week), "03/10:9+1 *03/11:0+0 ");
  EXPECT_EQ(week->summary.avg_online, 1);

  // The tick that turned the day starts the count: its 10th tick after that
  // saves today's row.
  for (int i = 1; i <= 9; ++i) TickAt(fmt::format("2025-03-11 00:{:02}:50", i));
  EXPECT_EQ(Row("2025-03-11").OnlinePeak, -1);
  TickAt("2025-03-11 00:10:50");
  EXPECT_EQ(Row("2025-03-11").SingleChat, 1);
}

TEST_P(TrendsDB, HourlyAnswerLeavesOutSlotsOlderThan23Hours) {
  initTrendsCollectorForTest();  // 2025-03-10 10:00:30
  Messages(5);
  TickAt("2025-03-10 11:00:30");  // 10:00 holds 5
  Messages(7);
  TickAt("2025-03-10 12:00:30");  // 11:00 holds 7
  Messages(3);
  // The collector stalls for a day: 12:00 is written at the next tick.
  TickAt("2025-03-11 11:30:00");
  auto r = GetTrendsData("anything", "", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->range, "24h");
  ASSERT_EQ(r->points.size(), 24u);
  // Yesterday's 12:00 began exactly 23 hours before this hour and still
  // counts; 10:00 (25 hours) is empty; 11:00 is this hour.
  EXPECT_EQ(Points(*r), "12:00:3+0 *11:00:0+0 ");
  EXPECT_EQ(r->points.front().label, "12:00");
  EXPECT_EQ(r->summary.total_messages, 3);
}

TEST_P(TrendsDB, RestartResumesTodayFromItsRow) {
  auto save = [](db::StatsDaily row) { ASSERT_FALSE(db::SaveStatsDaily(row)); };
  save({0, "2025-01-02", 1, 1000, 0, 1, 0, 0, 0});  // older than 31 days: totals only
  save({0, "2025-03-08", 9, 100, 50, 12, 9, 4, 30});
  save({0, "2025-03-10", 4, 10, 5, 7, 2, 3, 20});  // today, saved before the restart

  ResetAll(clock, "2025-03-10 14:30:00");
  initTrendsCollectorForTest();
  EXPECT_EQ(todayChatCounts().single, 10);
  AllTimeCounts all = GetAllTimeCounts();
  EXPECT_EQ((std::array<int64_t, 3>{all.single, all.group, all.offline}), (std::array<int64_t, 3>{1110, 55, 11}));
  EXPECT_EQ(all.since, "2025-01-02");

  auto week = GetTrendsData("7d", "", "");
  ASSERT_TRUE(week);
  EXPECT_EQ(Points(*week), "03/08:100+50 *03/10:10+5 ");
  EXPECT_EQ(week->points.back().online_peak, 4);
  EXPECT_EQ(week->points.back().qps_peak, 7);
  EXPECT_EQ(week->summary.avg_online, (4 * 30 + 3 * 20) / 50);
  // Hourly slots are not stored: nothing before this hour.
  auto hourly = GetTrendsData("24h", "", "");
  ASSERT_TRUE(hourly);
  EXPECT_EQ(Points(*hourly), "*14:00:0+0 ");

  kernel::UserLogin(1, "10.0.0.1:1");
  Messages(2, 1);
  TickAt("2025-03-10 14:31:00");
  Messages(1);
  clock.Set("2025-03-10 14:31:20");
  Flush();  // folds the last message and saves without waiting for the 10th tick
  db::StatsDaily today = Row("2025-03-10");
  EXPECT_EQ((std::array<int64_t, 7>{today.OnlinePeak, today.SingleChat, today.GroupChat, today.QPSPeak,
                                    today.OfflineCount, today.OnlineAvg, today.OnlineSamples}),
            (std::array<int64_t, 7>{4, 13, 6, 7, 2, (3 * 20 + 1) / 21, 21}));
  TickAt("2025-03-10 14:40:00");  // the collector has ended
  Messages(5);
  Flush();
  EXPECT_EQ(Row("2025-03-10").SingleChat, 13);
}

TEST_P(TrendsDB, RangeViewsFromStoredRowsAndTodaysCounters) {
  auto save = [](db::StatsDaily row) { ASSERT_FALSE(db::SaveStatsDaily(row)); };
  save({0, "2025-02-27", 3, 30, 3, 2, 1, 1, 10});
  save({0, "2025-03-09", 5, 10, 20, 4, 2, 2, 10});
  save({0, "2025-03-10", 7, 1000, 1000, 1, 1, 1, 1});  // today: counted once, through the restored counters
  for (const char* t : {"2025-03-09 00:00:00", "2025-03-10 23:59:59", "2025-03-11 00:00:00", "2025-03-08 23:59:59"}) {
    ASSERT_TRUE(db::CreateBroadcast(1, "t", "c", t));
  }
  ResetAll(clock, "2025-03-10 10:00:30");
  initTrendsCollectorForTest();
  Messages(1, 2, 3);  // today, not yet folded

  auto m = GetMessageStatsRange("custom", "2025-03-09", "2025-03-10");
  ASSERT_TRUE(m);
  std::string json = comm::json::Encode(ToAny(*m)).value_or("");
  EXPECT_EQ(json,
            R"({"single_total":1011,"group_total":1022,"broadcast_total":2,"offline_total":6,)"
            R"("single_ratio":50,"group_ratio":50,"since":"","from":"2025-03-09","to":"2025-03-10"})");
  m = GetMessageStatsRange("yesterday", "", "");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->single_total + m->group_total, 30);
  EXPECT_EQ(m->broadcast_total, 1);
  EXPECT_FALSE(GetMessageStatsRange("custom", "2025-03-10", "2025-03-09"));

  clock.Set("2025-03-20 09:00:00");
  auto month = GetTrendsData("lastmonth", "", "");
  ASSERT_TRUE(month);
  EXPECT_EQ(month->points.size(), 28u);
  EXPECT_EQ(month->from, "2025-02-01");
  EXPECT_EQ(month->to, "2025-02-28");
  EXPECT_EQ(Points(*month), "02/27:30+3 ");
  std::string text = comm::json::Encode(ToAny(*month)).value_or("");
  EXPECT_TRUE(text.starts_with(R"({"range":"lastmonth","summary":{"max_online":3,"total_messages":33,"max_qps":2,)"
                               R"("avg_online":1},"points":[{"label":"02/01","online_peak":0,"single_chat":0,)"
                               R"("group_chat":0,"qps_peak":0,"live":false},)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(],"from":"2025-02-01","to":"2025-02-28"})")) << text;
  EXPECT_FALSE(GetTrendsData("custom", "2025-03-09", "bad"));

  // A custom range ending today takes today's point from the live counters.
  clock.Set("2025-03-10 11:00:00");
  auto range = GetTrendsData("custom", "2025-03-09", "2025-03-10");
  ASSERT_TRUE(range);
  EXPECT_EQ(Points(*range), "03/09:10+20 *03/10:1000+1000 ");
  EXPECT_EQ(range->range, "custom");
}

}  // namespace
}  // namespace stats
