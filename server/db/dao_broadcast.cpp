/*
 * Stores broadcasts and their receivers and reads them back singly or as a user's sent, received
 * or combined list. CreateBroadcast returns the new bid, which AddBroadcastReceiver then links to
 * one receiver per call. The rows are read by column position, so each SELECT and the code reading
 * it must change together.
 */
#include "server/db/dao_broadcast.h"

#include <fmt/format.h>

#include "platform/sql/sql.h"
#include "platform/sql/sql_text.h"
#include "server/db/dao_conn.h"
#include "server/db/db_helper.h"

namespace db {

namespace sql = platform::sql;

namespace {

// The order must match the list of values in CreateBroadcast.
const std::vector<std::string> kInsertColumns = {"senduid", "bdtitle", "msgbuff", "msgtime"};

// Both box queries select the same four columns in the same order, as UNION and the reads by
// position in LoadBroadcastList require.
constexpr const char* kSentBox = "SELECT bid, senduid, bdtitle, msgtime as msgtime FROM vorn_broadcast WHERE senduid = ?";
constexpr const char* kReceivedBox =
    "SELECT b.bid, b.senduid, b.bdtitle, b.msgtime as msgtime FROM vorn_broadcast AS b, vorn_broadcast_user AS u "
    "WHERE b.bid = u.bid AND u.ruid = ?";

// The client's time text as an instant: any zone it names, else server local
// time (the rule of every engine but SQLite for zone-less text).
sql::DateTime BulletinTime(std::string_view text) {
  auto t = sql::ParseDBTime(text, sql::Engine::Postgres);
  // Text that cannot be parsed does not fail the insert; the current time is stored instead.
  if (!t) return sql::DateTime::Now();
  sql::DateTime out = sql::DateTime::FromUnixClamped(t->sec);
  // The fraction is kept only when the seconds were not clamped, as it would not belong to the
  // limit value.
  if (out.sec == t->sec) out.nsec = t->nsec;
  return out;
}

}  // namespace

std::string BroadcastInsertSQL(sql::Engine engine) {
  return sql::InsertIdSQL(engine, "vorn_broadcast", kInsertColumns, "bid");
}

std::string BroadcastListSQL(sql::Engine, int box) {
  // One statement every engine takes; box 2 orders the whole union.
  if (box == kBroadcastBoxSent) return fmt::format("{} ORDER BY bid ASC", kSentBox);
  // UNION removes equal rows, so a broadcast the user sent to himself is listed once.
  if (box == kBroadcastBoxBoth) return fmt::format("{} UNION {} ORDER BY bid ASC", kSentBox, kReceivedBox);
  // Any other box value also gives the received list. bid needs its prefix here because both
  // joined tables have that column.
  return fmt::format("{} ORDER BY b.bid ASC", kReceivedBox);
}

comm::Result<uint32_t> CreateBroadcast(uint32_t sendUID, std::string_view title, std::string_view content,
                                       std::string_view msgTime, Conn* conn) {
  auto bid = OnConn(conn, [&](Conn& c) {
    return c.InsertId("vorn_broadcast", kInsertColumns, {sendUID, title, content, BulletinTime(msgTime)}, "bid");
  });
  if (!bid) return std::unexpected(bid.error());
  return static_cast<uint32_t>(*bid);
}

comm::Error AddBroadcastReceiver(uint32_t bid, uint32_t ruid, Conn* conn) {
  return ExecOn(conn, "INSERT INTO vorn_broadcast_user (bid, ruid) VALUES (?, ?)", {bid, ruid});
}

comm::Result<BroadcastInfo> LoadOneBroadcast(uint32_t bid, Conn* conn) {
  auto rows = OnConn(conn, [&](Conn& c) {
    return c.Query("SELECT senduid, msgbuff, msgtime as msgtime FROM vorn_broadcast WHERE bid = ?", {bid});
  });
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(comm::Error::NotFound(std::string(sql::kNotFound)));
  BroadcastInfo out;
  out.BID = bid;
  const auto& r = rows->front();
  out.SendUID = r.U32(size_t{0});
  out.MsgBuff = r.Text(size_t{1});
  out.MsgTime = r.UnixTime(size_t{2});
  return out;
}

comm::Result<std::vector<BroadcastListItem>> LoadBroadcastList(uint32_t uid, int box, Conn* conn) {
  auto rows = OnConn(conn, [&](Conn& c) {
    sql::Args args{uid};
    // The combined statement has two placeholders, one per half, and both take the same uid.
    if (box == kBroadcastBoxBoth) args.emplace_back(uid);
    return c.Query(BroadcastListSQL(c.engine(), box), args);
  });
  if (!rows) return std::unexpected(rows.error());
  std::vector<BroadcastListItem> out;
  out.reserve(rows->size());
  for (const auto& r : *rows)
    out.push_back({r.U32(size_t{0}), r.U32(size_t{1}), r.Text(size_t{2}), r.UnixTime(size_t{3}), 0});
  return out;
}

}  // namespace db
