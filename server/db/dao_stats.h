// Daily statistics rows (vorn_stats_daily) for the Kernel's statistics, and
// the bulletin counts they show. One row per date ("2006-01-02"); dates
// compare as text, which is calendar order for their fixed form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/comm/comm_error.h"
#include "server/db/db_helper.h"
#include "server/db/db_tables.h"

namespace db {

struct StatsDailyTotals {
  int64_t SingleChat = 0, GroupChat = 0, OfflineCount = 0;
  std::string FirstDate;  // the earliest stored date; "" when there is none
};

// Overwrites the row of row.Date with every value of the record, or inserts
// it when the date has none; row.ID is set to the row's id.
comm::Error SaveStatsDaily(StatsDaily& row, Conn* conn = nullptr);
// The n rows with the latest dates, oldest first.
comm::Result<std::vector<StatsDaily>> GetRecentStatsDaily(int n, Conn* conn = nullptr);
// Sums over the rows dated before `date`; FirstDate over all rows.
comm::Result<StatsDailyTotals> GetStatsDailyTotalsBefore(std::string_view date, Conn* conn = nullptr);
// Rows from `from` to `to`, both included, by date.
comm::Result<std::vector<StatsDaily>> GetStatsDailyRange(std::string_view from, std::string_view to,
                                                         Conn* conn = nullptr);

// Bulletins in all, and those with from <= msgtime < to; 0 without a
// database or when the count fails.
int64_t CountBroadcasts(Conn* conn = nullptr);
int64_t CountBroadcastsBetween(const DateTime& from, const DateTime& to, Conn* conn = nullptr);

}  // namespace db
