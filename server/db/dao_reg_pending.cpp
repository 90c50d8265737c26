#include "server/db/dao_reg_pending.h"

#include "server/db/dao_conn.h"
#include "server/db/dao_user.h"
#include "server/db/db_schema.h"

namespace db {

using platform::sql::Value;

comm::Error DeleteRegPendingByUIDs(const std::vector<uint32_t>& uids, Conn* conn) {
  if (uids.empty()) return {};
  return ExecOn(conn, "DELETE FROM vorn_reg_pending WHERE uid IN ?", {Value::SplitListOf(uids)});
}

comm::Result<std::vector<RegPendingItem>> GetRegPendingList(Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  auto rows = c->Query("SELECT uid, account, name, created_at FROM vorn_reg_pending ORDER BY created_at ASC");
  if (!rows) return std::unexpected(rows.error());
  return RecordsFromRows<RegPendingItem>(*rows);
}

bool IsRegPending(uint32_t uid, Conn* conn) {
  OpConn c(conn);
  if (!c) return false;
  auto n = c->QueryI64("SELECT COUNT(*) FROM vorn_reg_pending WHERE uid = ?", {uid});
  return n && *n > 0;
}

comm::Error SetUserLoginLogin(uint32_t uid, int8_t value, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.error();
  auto n = c->QueryI64("SELECT COUNT(*) FROM vorn_limit WHERE uid = ?", {uid});
  if (n && *n > 0) return ErrorOf(c->Exec("UPDATE vorn_limit SET login_login = ? WHERE uid = ?", {value, uid}));
  UserLimit row = DefaultUserLimit(uid);
  row.LoginLogin = value;
  // Explicit: a login right of 0 is stored as 0, not as the column default.
  return ErrorOf(Create(*c, row, Fill::Explicit));
}

comm::Error InsertRegPending(uint32_t uid, std::string_view account, std::string_view name, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.error();
  RegPendingItem item;
  item.UID = uid;
  item.Account = account;
  item.Name = name;
  // Older SQL Server databases made this key an identity column: an explicit
  // uid must be allowed for this one insert, on the same connection.
  const bool identity = c.engine() == platform::sql::Engine::SQLServer && SuppliedKeyIsIdentity("vorn_reg_pending");
  if (identity) {
    if (auto r = c->Exec("SET IDENTITY_INSERT vorn_reg_pending ON"); !r) return r.error();
  }
  comm::Error err = ErrorOf(Create(*c, item));
  if (identity) (void)c->Exec("SET IDENTITY_INSERT vorn_reg_pending OFF");
  return err;
}

}  // namespace db
