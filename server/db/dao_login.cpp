/*
 * Runs the account queries behind sign-in and account removal. Each read builds an OpConn from the
 * optional connection and tests it before use, while single-statement writes go through ExecOn.
 * What a failed read turns into depends on the function: record loads hand the error to the
 * caller, the permission switches fall back to their defaults, and AccountLoginState answers
 * Error. Nothing is remembered between calls, so each answer reflects the rows at the time of its
 * own query.
 */
#include "server/db/dao_login.h"

#include "server/comm/comm.h"
#include "server/db/dao_conn.h"

namespace db {

using platform::sql::Value;

comm::Result<UserLoginInfo> LoadUserLoginInfo(std::string_view account, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  // The values are read by position, so this column list and the indexes below must change
  // together.
  auto row = c->QueryRow("SELECT uid, password, salt, aver, name FROM vorn_user WHERE account = ?", {account});
  if (!row) return std::unexpected(row.error());
  return UserLoginInfo{row->U32(size_t{0}), row->Text(size_t{1}), row->Text(size_t{2}), row->U64(size_t{3}),
                       row->Text(size_t{4})};
}

bool VerifyPassword(std::string_view password, std::string_view digest, std::string_view salt) {
  // Tested before hashing: with an empty salt the hash would be that of the bare password, which
  // could still match a stored digest.
  if (digest.empty() || salt.empty()) return false;
  return comm::VerifySaltedMD5(password, digest, salt);
}

LoginPermission GetUserLoginPermission(uint32_t uid, Conn* conn) {
  OpConn c(conn);
  if (!c) return {};
  auto row = c->QueryRow(
      "SELECT login_login, login_fromnat, login_fromapp, login_hide, login_multiple, linux_pc_only "
      "FROM vorn_limit WHERE uid = ?",
      {uid});
  // A missing row and a failed query are not told apart; both give the struct's member defaults.
  if (!row) return {};
  // A login_login of 2 is off here, while CheckUserLoginAllowed and AccountLoginState compare with
  // 0 and still let that user in.
  auto on = [&](size_t i) { return row->I64(i) == 1; };
  LoginPermission p;
  p.LoginLogin = on(0);
  p.LoginFromNat = on(1);
  p.LoginFromApp = on(2);
  p.LoginHide = on(3);
  p.LoginMultiple = on(4);
  p.LinuxPCOnly = on(5);
  return p;
}

LoginAllowed CheckUserLoginAllowed(uint32_t uid, Conn* conn) {
  OpConn c(conn);
  if (!c) return {true, c.error()};
  // The user row is counted first because a rights row can exist without its user; by the rights
  // alone such a uid would pass.
  auto users = c->QueryI64("SELECT COUNT(*) FROM vorn_user WHERE uid = ?", {uid});
  if (!users) return {true, users.error()};
  if (*users == 0) return {false, {}};
  auto row = c->QueryRow("SELECT login_login FROM vorn_limit WHERE uid = ?", {uid});
  if (!row) {
    // No rights row is a normal state, so NotFound becomes a plain yes without err; other errors
    // travel with the yes, and a caller that wants to refuse on them must look at err.
    if (row.error().Is(comm::ErrorKind::NotFound)) return {true, {}};
    return {true, row.error()};
  }
  return {row->I64(size_t{0}) != 0, {}};
}

std::string_view AccountStateName(AccountState s) {
  switch (s) {
    case AccountState::Allowed: return "allowed";
    case AccountState::Missing: return "missing";
    case AccountState::Disabled: return "disabled";
    case AccountState::Pending: return "pending";
    case AccountState::Error: return "error";
  }
  // Reached only when s holds a value outside the enumerators, such as one cast from an integer.
  return "error";
}

AccountState AccountLoginState(uint32_t uid, Conn* conn) {
  OpConn c(conn);
  if (!c) return AccountState::Error;
  // One read: the user row, its login right (no rights row: the default,
  // allowed) and whether a registration still waits for approval.
  auto rows = c->Query(
      "SELECT l.login_login, p.uid FROM vorn_user u LEFT JOIN vorn_limit l ON l.uid = u.uid "
      "LEFT JOIN vorn_reg_pending p ON p.uid = u.uid WHERE u.uid = ?",
      {uid});
  if (!rows) return AccountState::Error;
  // The LEFT JOINs keep the user row even when nothing matches in the other two tables, so an
  // empty result means that the user itself is missing.
  if (rows->empty()) return AccountState::Missing;
  const auto& r = rows->front();
  // Tested before the login right, so a user with login_login 0 whose registration still waits
  // reads as Pending, not Disabled.
  if (!r.IsNull(size_t{1})) return AccountState::Pending;
  // The NULL test keeps a user without a rights row out of the comparison with 0.
  if (!r.IsNull(size_t{0}) && r.I64(size_t{0}) == 0) return AccountState::Disabled;
  return AccountState::Allowed;
}

bool CanUserEditName(uint32_t uid, Conn* conn) {
  OpConn c(conn);
  if (!c) return true;
  auto row = c->QueryRow("SELECT edit_name FROM vorn_limit WHERE uid = ?", {uid});
  // A missing row and a failed read both permit editing; testing !row first also keeps an empty
  // result from being dereferenced.
  return !row || row->I64(size_t{0}) != 0;
}

int64_t GetUserDeptID(uint32_t uid, Conn* conn) {
  OpConn c(conn);
  if (!c) return 0;
  // The lowest iid stands for the oldest membership: joining department 9 and then 4 gives 9.
  auto row = c->QueryRow("SELECT did FROM vorn_deptuser WHERE uid = ? ORDER BY iid ASC", {uid});
  return row ? row->I64(size_t{0}) : 0;
}

int64_t GetUserDataVersion(uint32_t uid, Conn* conn) {
  OpConn c(conn);
  if (!c) return 0;
  auto row = c->QueryRow("SELECT attrver FROM vorn_user WHERE uid = ?", {uid});
  if (!row) return 0;
  int64_t v = row->I64(size_t{0});
  return v < 0 ? 0 : v;
}

comm::Error IncrementUserDataVersion(const std::vector<uint32_t>& uids, Conn* conn) {
  // Returns before a statement is sent, since an empty list gives IN nothing to match.
  if (uids.empty()) return {};
  // The database does the addition, so no value read earlier can overwrite a newer one. Within one
  // statement a uid listed twice is still raised once.
  return ExecOn(conn, "UPDATE vorn_user SET attrver = attrver + 1 WHERE uid IN ?", {Value::SplitListOf(uids)});
}

comm::Error UpdateUserLoginInfo(uint32_t uid, std::string_view pcinfo, Conn* conn) {
  return ExecOn(conn, "UPDATE vorn_user SET lastlogin = ?, pcinfo = ? WHERE uid = ?",
                {platform::sql::DateTime::Now(), pcinfo, uid});
}

comm::Result<NameAndShow> GetUserNameAndShow(uint32_t uid, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  auto row = c->QueryRow("SELECT name, shows FROM vorn_user WHERE uid = ?", {uid});
  if (!row) return std::unexpected(row.error());
  return NameAndShow{row->Text(size_t{0}), row->Text(size_t{1})};
}

comm::Result<std::string> GetPcInfo(uint32_t uid, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  auto row = c->QueryRow("SELECT pcinfo FROM vorn_user WHERE uid = ?", {uid});
  if (!row) return std::unexpected(row.error());
  return row->Text(size_t{0});
}

comm::Error DeleteAccount(uint32_t uid, Conn* conn) {
  return ExecOn(conn, "DELETE FROM vorn_user WHERE uid = ?", {uid});
}

comm::Error DeleteAccountLimit(uint32_t uid, Conn* conn) {
  return ExecOn(conn, "DELETE FROM vorn_limit WHERE uid = ?", {uid});
}

comm::Error DeleteAccountFriendship(uint32_t uid, Conn* conn) {
  // The uid is bound twice: once for the rows the user owns, once for the rows in which others
  // list the user.
  return ExecOn(conn, "DELETE FROM vorn_friend WHERE ouid = ? OR uid = ?", {uid, uid});
}

comm::Error DeleteAccountDevice(uint32_t uid, Conn* conn) {
  return ExecOn(conn, "DELETE FROM vorn_device WHERE uid = ?", {uid});
}

comm::Result<int64_t> GetFriendsCount(uint32_t uid, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  return c->QueryI64("SELECT COUNT(*) FROM vorn_friend WHERE ouid = ?", {uid});
}

}  // namespace db
