/*
 * Checks the daily statistics and broadcast counts against a real database. The first test saves
 * one date twice, fills in the days around it and reads them back by number and by range; the
 * second compares running totals at several cut-off dates. The last one covers the edges of the
 * time window and then takes away first the table and then the database handle, expecting 0 each
 * time.
 */
#include "server/db/dao_stats.h"

#include <gtest/gtest.h>

#include "server/db/cloud_audit_test_env.h"
#include "server/db/db_init.h"

namespace db {
namespace {

// The day is padded to two digits because dates compare as text: "2025-03-7" would sort after
// "2025-03-10".
StatsDaily Day(int day, int64_t single, int64_t group = 0, int64_t offline = 0) {
  StatsDaily s;
  s.Date = fmt::format("2025-03-{:02}", day);
  s.SingleChat = single;
  s.GroupChat = group;
  s.OfflineCount = offline;
  s.OnlinePeak = day;
  return s;
}

std::vector<std::string> Dates(const comm::Result<std::vector<StatsDaily>>& rows) {
  std::vector<std::string> out;
  EXPECT_TRUE(rows) << rows.error().Text();
  if (rows)
    for (const auto& r : *rows) out.push_back(r.Date);
  return out;
}

KV_ENGINE_SUITE(CloudAuditStats);

TEST_P(CloudAuditStats, OneRowPerDateAndRecentDays) {
  StatsDaily first = Day(7, 10, 20, 30);
  ASSERT_FALSE(SaveStatsDaily(first));
  EXPECT_NE(first.ID, 0u);
  // Same date with other numbers: the save must replace, not add, so single_chat ends as 11 rather
  // than 21, and the group and offline counts go back to 0.
  StatsDaily second = Day(7, 11);
  second.QPSPeak = 99;
  second.OnlineAvg = 5;
  second.OnlineSamples = 6;
  ASSERT_FALSE(SaveStatsDaily(second));
  EXPECT_EQ(second.ID, first.ID);
  auto stored = GetStatsDailyRange("2025-03-07", "2025-03-07");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  const StatsDaily& s = stored->front();
  EXPECT_EQ(s.ID, first.ID);
  EXPECT_EQ((std::array<int64_t, 7>{s.OnlinePeak, s.SingleChat, s.GroupChat, s.QPSPeak, s.OfflineCount, s.OnlineAvg,
                                    s.OnlineSamples}),
            (std::array<int64_t, 7>{7, 11, 0, 99, 0, 5, 6}));  // every column overwritten

  // Saved out of order, so sorted results must come from the queries. Day 7 is left out because it
  // is already stored, which makes ten dates.
  for (int d : {3, 1, 9, 2, 8, 4, 10, 6, 5}) {
    StatsDaily row = Day(d, d);
    ASSERT_FALSE(SaveStatsDaily(row));
  }
  std::vector<std::string> all;
  for (int d = 1; d <= 10; ++d) all.push_back(fmt::format("2025-03-{:02}", d));
  EXPECT_EQ(Dates(GetRecentStatsDaily(31)), all);
  EXPECT_EQ(Dates(GetRecentStatsDaily(3)), (std::vector<std::string>{"2025-03-08", "2025-03-09", "2025-03-10"}));
  EXPECT_EQ(Dates(GetStatsDailyRange("2025-03-04", "2025-03-06")),
            (std::vector<std::string>{"2025-03-04", "2025-03-05", "2025-03-06"}));
  EXPECT_EQ(Dates(GetStatsDailyRange("2025-04-01", "2025-04-30")), std::vector<std::string>{});
}

TEST_P(CloudAuditStats, TotalsBeforeADate) {
  auto empty = GetStatsDailyTotalsBefore("2025-03-01");
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->SingleChat + empty->GroupChat + empty->OfflineCount, 0);
  EXPECT_EQ(empty->FirstDate, "");

  // Before 2025-03-04 come days 2 and 3, so the single sum is 2 + 3 = 5; a later cut-off adds day
  // 5 and gives 10. Group and offline are 10 and 100 times that.
  for (int d : {2, 3, 5}) {
    StatsDaily row = Day(d, d, 10 * d, 100 * d);
    ASSERT_FALSE(SaveStatsDaily(row));
  }
  struct Case {
    const char* before;
    int64_t single, group, offline;
  };
  const Case cases[] = {
      {"2025-03-02", 0, 0, 0},  // the earliest date itself: nothing before it
      {"2025-03-04", 5, 50, 500},
      {"2025-12-31", 10, 100, 1000},
  };
  for (const Case& c : cases) {
    auto t = GetStatsDailyTotalsBefore(c.before);
    ASSERT_TRUE(t);
    EXPECT_EQ((std::array<int64_t, 3>{t->SingleChat, t->GroupChat, t->OfflineCount}),
              (std::array<int64_t, 3>{c.single, c.group, c.offline}))
        << c.before;
    EXPECT_EQ(t->FirstDate, "2025-03-02");
  }
}

TEST_P(CloudAuditStats, BulletinCountsHalfOpenAndNeverFailing) {
  // One second before the window, its first and last seconds, and its end: only offsets 0 and 3599
  // fall inside.
  for (int64_t offset : {-1, 0, 3599, 3600}) {
    Exec("INSERT INTO vorn_broadcast (senduid, bdtitle, msgbuff, msgtime) VALUES (?, ?, ?, ?)",
         {1, "t", "c", Fixed(offset)});
  }
  EXPECT_EQ(CountBroadcasts(), 4);
  EXPECT_EQ(CountBroadcastsBetween(Fixed(0), Fixed(3600)), 2);  // from included, to excluded
  // Swapped bounds match no row and give 0.
  EXPECT_EQ(CountBroadcastsBetween(Fixed(3600), Fixed(0)), 0);
  Exec("DROP TABLE vorn_broadcast");
  EXPECT_EQ(CountBroadcasts(), 0);
  EXPECT_EQ(CountBroadcastsBetween(Fixed(0), Fixed(3600)), 0);
  // Kept to the end, since the queries above need the handle.
  SetDatabaseHandle(nullptr);
  EXPECT_EQ(CountBroadcasts(), 0);
}

}  // namespace
}  // namespace db
