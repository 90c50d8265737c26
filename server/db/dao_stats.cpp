/*
 * Reads and writes the per-date rows of vorn_stats_daily and counts rows of vorn_broadcast. Row
 * reads share ReadStats, which selects the record's own columns and takes the rest of the
 * statement from its caller. The broadcast counts share CountOrZero, which turns a failure into 0,
 * while the statistics calls pass on the error of their main query.
 */
#include "server/db/dao_stats.h"

#include <algorithm>

#include "server/db/dao_conn.h"

namespace db {

namespace {

std::string StatsColumns() {
  std::string out;
  for (const auto& c : RecordColumns<StatsDaily>()) out += (out.empty() ? "" : ", ") + c;
  return out;
}

// tail follows the table name directly, so it must start with a space; its ? marks are filled from
// args in order.
comm::Result<std::vector<StatsDaily>> ReadStats(Conn* conn, const std::string& tail, const Args& args) {
  OpConn c(conn);
  if (!c) return c.fail();
  auto rows = c->Query("SELECT " + StatsColumns() + " FROM vorn_stats_daily" + tail, args);
  if (!rows) return std::unexpected(rows.error());
  return RecordsFromRows<StatsDaily>(*rows);
}

int64_t CountOrZero(Conn* conn, std::string_view sql, const Args& args) {
  OpConn c(conn);
  if (!c) return 0;
  auto n = c->QueryI64(sql, args);
  return n ? *n : 0;
}

}  // namespace

comm::Error SaveStatsDaily(StatsDaily& row, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.error();
  auto found = c->QueryRow("SELECT id FROM vorn_stats_daily WHERE date = ?", {row.Date});
  row.ID = found ? found->U64(size_t{0}) : 0;
  if (row.ID != 0) return Save(*c, row);
  // A failed lookup ends here too: the unique index on date refuses a second
  // row for a stored date.
  return ErrorOf(Create(*c, row));
}

comm::Result<std::vector<StatsDaily>> GetRecentStatsDaily(int n, Conn* conn) {
  if (n <= 0) return std::vector<StatsDaily>{};
  OpConn c(conn);
  if (!c) return c.fail();
  // Descending order lets the limit pick the latest dates, and the reverse puts them oldest first:
  // with days 1 to 10 stored and n = 3, the query gives 10, 9, 8 and the caller gets 8, 9, 10.
  auto rows =
      ReadStats(c.get(), " ORDER BY date DESC " + platform::sql::LimitOffset(c.engine(), static_cast<uint64_t>(n)), {});
  if (rows) std::reverse(rows->begin(), rows->end());
  return rows;
}

comm::Result<StatsDailyTotals> GetStatsDailyTotalsBefore(std::string_view date, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  // SUM over no rows is NULL; COALESCE makes it 0, so a date before all stored ones gives zero
  // totals.
  auto sums = c->QueryRow(
      "SELECT COALESCE(SUM(single_chat),0) AS single_chat, COALESCE(SUM(group_chat),0) AS group_chat, "
      "COALESCE(SUM(offline_count),0) AS offline_count FROM vorn_stats_daily WHERE date < ?",
      {date});
  if (!sums) return std::unexpected(sums.error());
  StatsDailyTotals t{sums->I64("single_chat"), sums->I64("group_chat"), sums->I64("offline_count"), ""};
  // Not limited by date: FirstDate may be the given date or later. With no rows stored it stays
  // empty.
  auto first =
      c->QueryRow("SELECT date FROM vorn_stats_daily ORDER BY date ASC " + platform::sql::LimitOffset(c.engine(), 1));
  if (first) t.FirstDate = first->Text(size_t{0});
  return t;
}

comm::Result<std::vector<StatsDaily>> GetStatsDailyRange(std::string_view from, std::string_view to, Conn* conn) {
  return ReadStats(conn, " WHERE date >= ? AND date <= ? ORDER BY date ASC", {from, to});
}

int64_t CountBroadcasts(Conn* conn) { return CountOrZero(conn, "SELECT COUNT(*) FROM vorn_broadcast", {}); }

int64_t CountBroadcastsBetween(const DateTime& from, const DateTime& to, Conn* conn) {
  return CountOrZero(conn, "SELECT COUNT(*) FROM vorn_broadcast WHERE msgtime >= ? AND msgtime < ?", {from, to});
}

}  // namespace db
