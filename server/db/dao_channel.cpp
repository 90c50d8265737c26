/*
 * Reads and writes vorn_channel rows as Channel records. The reads share one SELECT whose columns
 * come from the record definition, and turn the rows back into records with the same definition.
 * An operation uses the caller's connection when given, so several can run on one connection.
 */
#include "server/db/dao_channel.h"

#include "server/db/dao_conn.h"

namespace db {

namespace {

const std::string& ChannelSelect() {
  // Built on the first call and kept; C++ makes the initialization of a local static thread-safe,
  // so concurrent first calls are fine.
  static const std::string sql = [] {
    std::string cols;
    for (const auto& c : RecordColumns<Channel>()) cols += (cols.empty() ? "" : ", ") + c;
    return "SELECT " + cols + " FROM vorn_channel";
  }();
  return sql;
}

}  // namespace

comm::Result<std::vector<Channel>> GetChannelList(Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  auto rows = c->Query(ChannelSelect() + " ORDER BY rorder ASC, rid ASC");
  if (!rows) return std::unexpected(rows.error());
  return RecordsFromRows<Channel>(*rows);
}

comm::Result<Channel> GetChannelByID(int64_t rid, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  auto row = c->QueryRow(ChannelSelect() + " WHERE rid = ? ORDER BY rid", {rid});
  if (!row) return std::unexpected(row.error());
  return RecordFromRow<Channel>(*row);
}

comm::Error DeleteChannel(int64_t rid, Conn* conn) {
  return ExecOn(conn, "DELETE FROM vorn_channel WHERE rid = ?", {rid});
}

comm::Result<int64_t> GetMaxChannelOrder(Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  // MAX over no rows is NULL, which COALESCE turns into 0.
  return c->QueryI64("SELECT COALESCE(MAX(rorder), 0) FROM vorn_channel");
}

comm::Error CreateChannel(Channel& channel, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.error();
  return ErrorOf(Create(*c, channel));
}

comm::Error UpdateChannel(const Channel& channel, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.error();
  return Save(*c, channel);
}

}  // namespace db
