/*
 * Keeps at most one row per user in vorn_recent: an upload inserts it, replaces its text and time,
 * or deletes it, and a download hands the text back.
 */
#include "server/db/dao_recent.h"

#include <limits>

#include "platform/sql/sql.h"
#include "server/db/dao_conn.h"
#include "server/db/db_helper.h"
#include "server/db/db_tables.h"

namespace db {

comm::Error UploadRecentContacts(uint32_t uid, std::string_view data, uint64_t lastTime, Conn* conn) {
  if (lastTime == 0) return ExecOn(conn, "DELETE FROM vorn_recent WHERE uid = ?", {uid});
  // Capped before the signed cast: a lastTime of 2^63 or more would otherwise come out negative, a
  // moment before 1970.
  const auto seconds = static_cast<int64_t>(std::min<uint64_t>(lastTime, std::numeric_limits<int64_t>::max()));
  const DateTime when = DateTime::FromUnixClamped(seconds).Utc();
  return OnConn(conn, [&](Conn& c) -> comm::Error {
    auto row = c.QueryRow("SELECT * FROM vorn_recent WHERE uid = ?", {uid});
    // Only NotFound leads on to an insert; another read error returns before anything is written.
    if (!row && !row.error().Is(comm::ErrorKind::NotFound)) return row.error();
    Recent rec = row ? RecordFromRow<Recent>(*row) : Recent{};
    rec.UID = uid;
    rec.Data = data;
    rec.LastTime = when;
    if (!row) return ErrorOf(Create(c, rec));
    return Save(c, rec);
  });
}

comm::Result<std::string> DownloadRecentContacts(uint32_t uid, Conn* conn) {
  auto row = OnConn(conn, [&](Conn& c) { return c.QueryRow("SELECT data FROM vorn_recent WHERE uid = ?", {uid}); });
  if (!row) {
    if (row.error().Is(comm::ErrorKind::NotFound)) return std::string();
    return std::unexpected(row.error());
  }
  return row->Text(size_t{0});
}

}  // namespace db
