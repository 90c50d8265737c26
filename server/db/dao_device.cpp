/*
 * Keeps a user's push token and device details in vorn_device, with uid as the key for upserts and
 * lookups. The engine matters only in UpdateAppToken; the other operations run one statement each.
 */
#include "server/db/dao_device.h"

#include "platform/sql/sql.h"
#include "server/db/dao_conn.h"
#include "server/db/db_helper.h"
#include "server/db/db_tables.h"

namespace db {

namespace sql = platform::sql;

comm::Error UpdateAppToken(uint32_t uid, std::string_view token, int devType, Conn* conn) {
  // updated is stamped on every write made through the record.
  const std::vector<std::string> update = {"devtoken", "devtype", "updated"};
  return OnConn(conn, [&](Conn& c) -> comm::Error {
    // The values are named by hand here, without a Device record, so updated has to be set
    // explicitly.
    if (c.engine() == sql::Engine::SQLServer) {
      ValueMap values{{"uid", uid}, {"devtoken", token}, {"devtype", devType}, {"updated", DateTime::Now()}};
      return ExecuteUpsert("vorn_device", values, {"uid"}, update, &c);
    }
    Device dev;
    dev.UID = uid;
    dev.DevToken = token;
    dev.DevType = devType;
    return InsertOrUpdate(Device::Def(), RecordInsertMap(dev), {"uid"}, update, &c);
  });
}

comm::Error ClearUserPushToken(uint32_t uid, std::string_view token, Conn* conn) {
  // Without this return an empty token would match a row whose token is already cleared and move
  // its updated time.
  if (token.empty()) return {};
  // Comparing and clearing in one statement leaves no gap in which a new token could be lost.
  return ExecOn(conn, "UPDATE vorn_device SET devtoken = ?, updated = ? WHERE uid = ? AND devtoken = ?",
                {"", DateTime::Now(), uid, token});
}

comm::Error DeleteAppDevice(uint32_t uid, Conn* conn) {
  return ExecOn(conn, "DELETE FROM vorn_device WHERE uid = ?", {uid});
}

comm::Result<PushParameter> GetUserPushParameter(uint32_t uid, Conn* conn) {
  auto row = OnConn(conn, [&](Conn& c) {
    return c.QueryRow(
        "SELECT devtoken, devtype, devip, badgecnt, previewtxt, ioslang, pushhost FROM vorn_device WHERE uid = ?", {uid});
  });
  if (!row) return std::unexpected(row.error());
  const auto& r = *row;
  return PushParameter{r.Text(size_t{0}), static_cast<int>(r.I64(size_t{1})), r.Text(size_t{2}),
                       static_cast<int>(r.I64(size_t{3})), static_cast<int8_t>(r.I64(size_t{4})), r.Text(size_t{5}),
                       r.Text(size_t{6})};
}

}  // namespace db
