/*
 * Carries out the console's work on user accounts: statistics, lookup, creation, editing,
 * deletion, enabling, department moves and import. A change goes to the database first, then to
 * the running kernel, which tells clients or drops sessions, and last to the operation log, so a
 * failed main write leaves neither a push nor a record. Single and batch calls share
 * createUserCore, deleteUserCore and toggleUserStatusCore; batches switch off the per-user record
 * and write one summary instead. Departments are pushed and read back with a user only in office
 * mode.
 */
#include "server/manager/utils/utils_user.h"

#include <fmt/format.h>

#include "server/comm/comm.h"
#include "server/comm/comm_avatar.h"
#include "server/comm/comm_file.h"
#include "server/config/config.h"
#include "server/db/dao_conn.h"
#include "server/db/dao_group.h"
#include "server/db/dao_permission.h"
#include "server/db/dao_reg_pending.h"
#include "server/db/dao_user.h"
#include "server/db/oplog_texts.h"
#include "server/kernel/group_list.h"
#include "server/kernel/kernel_push.h"
#include "server/manager/utils/utils_operlog.h"

namespace manager {

namespace {

// First argument of every record written here. The code after it tells the action: 200 rename, 204
// profile, 205 disk size, 206 status, 207 password, 208 creation, 209 deletion, 210 department.
constexpr uint8_t kLogUser = 2;
namespace oplog = db::oplog;
constexpr std::string_view kUnassigned = oplog::kOplogUnassigned;

// Only 1 reads as enabled; any other value gives the disabled word.
std::string_view StatusWord(int64_t status) { return status == 1 ? oplog::kOplogEnabled : oplog::kOplogDisabled; }

// The user's department: the did of its first link (0 without one).
int64_t FirstDept(platform::sql::Conn& c, uint32_t uid) {
  // The order by iid keeps the choice stable when a user has several links: the lowest iid wins,
  // the same rule GetUserByID and UpdateUser follow.
  auto row = c.QueryRow("SELECT did FROM vorn_deptuser WHERE uid = ? ORDER BY iid", {uid});
  return row ? row->I64(size_t{0}) : 0;
}

// Empty when the department row is missing or the query fails. It works on the caller's
// connection, while DeptLogName opens its own and falls back to the unassigned word.
std::string DeptName(platform::sql::Conn& c, int64_t did) {
  auto row = c.QueryRow("SELECT name FROM vorn_dept WHERE did = ?", {did});
  return row ? row->Text(size_t{0}) : std::string();
}

// The department's name for a record, "未分配" for none.
std::string DeptLogName(int64_t did) {
  if (did <= 0) return std::string(kUnassigned);
  db::OpConn c(nullptr);
  if (!c) return std::string(kUnassigned);
  auto row = c->QueryRow("SELECT name FROM vorn_dept WHERE did = ?", {did});
  return row ? row->Text(size_t{0}) : std::string(kUnassigned);
}

// login_login of the user's rights row; none without a row.
std::optional<int64_t> LoginRight(uint32_t uid) {
  db::OpConn c(nullptr);
  if (!c) return std::nullopt;
  auto row = c->QueryRow("SELECT login_login FROM vorn_limit WHERE uid = ?", {uid});
  if (!row) return std::nullopt;
  return row->I64(size_t{0});
}

// A new user's contact data, written together when any is given; the
// creation stands whatever this write does.
void SetContactData(uint32_t uid, const std::string& mobile, const std::string& email, const std::string& job) {
  // One statement sets all three columns, so a field left empty is written as empty along with the
  // given ones.
  if (mobile.empty() && email.empty() && job.empty()) return;
  (void)db::ExecOn(nullptr, "UPDATE vorn_user SET mobile = ?, email = ?, job = ? WHERE uid = ?",
                   {mobile, email, job, uid});
}

}  // namespace

comm::Any UserStatsJSON(const UserStats& s) {
  return comm::Any::Record({{"total_count", comm::Any::I64(s.TotalCount)},
                            {"active_count", comm::Any::I64(s.ActiveCount)},
                            {"inactive_count", comm::Any::I64(s.InactiveCount)}});
}

comm::Any UserInfoJSON(const UserInfo& u) {
  return comm::Any::Record({{"uid", u.UID},
                            {"account", u.Account},
                            {"name", u.Name},
                            {"mobile", u.Mobile},
                            {"email", u.Email},
                            {"job", u.Job},
                            {"sex", comm::Any(u.Sex)},
                            {"dept_id", comm::Any::Int(u.DeptID)},
                            {"dept_name", u.DeptName},
                            {"status", comm::Any(u.Status)},
                            {"disk_size", u.DiskSize},
                            {"name_color", comm::Any(u.NameColor)}});
}

comm::Result<UserStats> GetUserStats() {
  db::OpConn c(nullptr);
  if (!c) return c.fail();
  UserStats s;
  auto total = c->QueryI64("SELECT COUNT(*) FROM vorn_user");
  if (!total) return std::unexpected(total.error());
  // A user without a rights row may log in, so the left join keeps such users and counts them as
  // active. With 10 users, 2 of them at login_login 0 and 1 without a row, active is 8 and
  // inactive 2.
  auto active = c->QueryI64(
      "SELECT COUNT(*) FROM vorn_user u LEFT JOIN vorn_limit l ON l.uid = u.uid "
      "WHERE l.login_login = 1 OR l.uid IS NULL");
  if (!active) return std::unexpected(active.error());
  s.TotalCount = *total;
  s.ActiveCount = *active;
  s.InactiveCount = *total - *active;
  return s;
}

// Fails only when the connection or the user row cannot be had. The department and rights lookups
// are optional: without a row, the fields keep the defaults of UserInfo.
comm::Result<UserInfo> GetUserByID(uint32_t uid) {
  db::OpConn c(nullptr);
  if (!c) return c.fail();
  auto row = c->QueryRow(
      "SELECT uid, account, name, mobile, email, job, sex, disksize, namecolor FROM vorn_user WHERE uid = ?", {uid});
  if (!row) return std::unexpected(row.error());
  UserInfo u;
  // Columns are read by position, so the order here must match the SELECT list.
  u.UID = row->U32(size_t{0});
  u.Account = row->Text(size_t{1});
  u.Name = row->Text(size_t{2});
  u.Mobile = row->Text(size_t{3});
  u.Email = row->Text(size_t{4});
  u.Job = row->Text(size_t{5});
  u.Sex = static_cast<int8_t>(row->I64(size_t{6}));
  u.DiskSize = row->U64(size_t{7});
  u.NameColor = static_cast<int8_t>(row->I64(size_t{8}));
  if (config::IsOfficeMode()) {
    if (auto link = c->QueryRow("SELECT did FROM vorn_deptuser WHERE uid = ? ORDER BY iid", {uid})) {
      u.DeptID = link->I64(size_t{0});
      u.DeptName = DeptName(*c, u.DeptID);
    }
  }
  if (auto right = c->QueryRow("SELECT login_login FROM vorn_limit WHERE uid = ?", {uid})) {
    u.Status = static_cast<int8_t>(right->I64(size_t{0}));
  }
  return u;
}

bool UserExists(uint32_t uid) {
  db::OpConn c(nullptr);
  if (!c) return false;
  auto n = c->QueryI64("SELECT COUNT(*) FROM vorn_user WHERE uid = ?", {uid});
  return n && *n > 0;
}

comm::Result<std::vector<uint32_t>> GetUserGroupIDs(uint32_t uid) {
  db::OpConn c(nullptr);
  if (!c) return c.fail();
  // The join leaves out groups marked as deleted, whose membership rows may still exist.
  auto rows = c->Query(
      "SELECT gu.gid FROM vorn_groupuser gu JOIN vorn_group g ON g.gid = gu.gid WHERE gu.uid = ? AND g.deleted = 0",
      {uid});
  if (!rows) return std::unexpected(rows.error());
  return db::U32Column(*rows);
}

// Shared by single, batch and import creation. The digest is the MD5 of the password, not the
// password itself; EncryptPassword salts it here for each account. With notify false the caller
// must send the user change and raise the attribute version itself, which lets a batch raise it
// once.
comm::Result<CreatedUser> createUserCore(std::string_view account, std::string_view name, std::string_view digest,
                                         int64_t deptID, bool notify) {
  comm::SaltedPassword stored = comm::EncryptPassword(digest);
  CreatedUser out;
  out.signature = config::GetBoolDefault("register", "random_signature", true)
                      ? comm::GetRandomSignature()
                      : config::GetStringDefault("default", "default_signature", "");
  // The one step that can fail the creation. From here on the account exists, so the results of
  // the rights row and the department link are dropped rather than reported.
  auto uid = db::CreateUser(account, name, stored.hash, stored.salt, out.signature);
  if (!uid) return std::unexpected(uid.error());
  out.uid = *uid;
  (void)db::SaveNewUserLimit(out.uid);
  if (config::GetBoolDefault("register", "random_avatar", true)) comm::PrepareUserAvatar(out.uid);
  if (deptID > 0) {
    // One past the highest order in use, which puts the new user last. The same value goes into
    // the link row and into the notification.
    const int64_t order = db::GetMaxUserOrder() + 1;
    out.order = static_cast<uint16_t>(order);
    (void)db::ExecOn(nullptr, "INSERT INTO vorn_deptuser (uid, did, rorder) VALUES (?, ?, ?)",
                     {out.uid, deptID, order});
  }
  if (notify && config::IsOfficeMode()) {
    (void)config::IncrAttrVer();
    kernel::NotifyUserChange(4, out.uid, static_cast<uint32_t>(deptID), name, out.signature, out.order);
  }
  // Friends are added only in run mode 1, and the kernel is told only when some were added.
  if (config::GetRunMode() == 1) {
    std::vector<uint32_t> friends = db::AutoAddFriendsForNewUser(out.uid);
    if (!friends.empty()) kernel::UpdateFriendRelation(out.uid, friends, true, true, name);
  }
  return out;
}

// Contact data is written after the core has returned, since it needs the new uid. The record
// carries the account as its new value and has no old value.
comm::Result<uint32_t> CreateUser(const CreateUserParams& p) {
  auto created = createUserCore(p.account, p.name, comm::MD5(p.password), p.deptID, true);
  if (!created) return std::unexpected(created.error());
  SetContactData(created->uid, p.mobile, p.email, p.job);
  LogManagerOper(kLogUser, 208, created->uid, p.name, "", p.account);
  return created->uid;
}

// Reads the old name, colour and department before writing, because the pushes and records below
// depend on what really changed. A missing user ends the call before any write.
comm::Error UpdateUser(const UpdateUserParams& p) {
  db::OpConn c(nullptr);
  if (!c) return c.error();
  auto row = c->QueryRow("SELECT name, namecolor FROM vorn_user WHERE uid = ?", {p.uid});
  if (!row) return row.error();
  const std::string oldName = row->Text(size_t{0});
  const int64_t oldColor = row->I64(size_t{1});
  const bool office = config::IsOfficeMode();
  int64_t oldDept = 0;
  std::string oldDeptName;
  if (office) {
    if (auto link = c->QueryRow("SELECT did FROM vorn_deptuser WHERE uid = ? ORDER BY iid", {p.uid})) {
      oldDept = link->I64(size_t{0});
      oldDeptName = DeptName(*c, oldDept);
    }
  }
  int64_t color = oldColor;
  // Only 0 to 8 is accepted; a missing or out-of-range colour keeps the stored one. With 3 stored,
  // a request for 9 writes 3 again and sends no colour push.
  if (p.nameColor && *p.nameColor >= 0 && *p.nameColor <= 8) color = *p.nameColor;
  if (auto r = c->Exec("UPDATE vorn_user SET name = ?, mobile = ?, email = ?, job = ?, namecolor = ? WHERE uid = ?",
                       {p.name, p.mobile, p.email, p.job, color, p.uid});
      !r) {
    return r.error();
  }
  // The links are replaced, not edited: all old ones go, and one new link is added when a
  // department is given. A deptID of 0 therefore leaves the user unassigned. Outside office mode
  // the links are untouched.
  if (office) {
    (void)c->Exec("DELETE FROM vorn_deptuser WHERE uid = ?", {p.uid});
    if (p.deptID > 0) (void)c->Exec("INSERT INTO vorn_deptuser (uid, did, rorder) VALUES (?, ?, 0)", {p.uid, p.deptID});
  }
  const bool renamed = p.name != oldName;
  const bool recoloured = color != oldColor;
  if (renamed || recoloured) {
    std::vector<uint32_t> recipients;
    // Outside office mode the push goes to a computed list of users; in office mode the list is
    // passed on empty.
    if (!office) recipients = db::GetProfileSyncTargets(p.uid, c.get());
    if (renamed) kernel::NotifyUserRename(p.uid, p.name, recipients);
    if (recoloured) kernel::NotifyUserNameColor(p.uid, static_cast<uint8_t>(color), recipients);
  }
  if (renamed) LogManagerOper(kLogUser, 200, p.uid, p.name, oldName, p.name);
  // Moving a user from department 3 to 0 records the name of department 3 as the old value and the
  // unassigned word as the new one.
  if (office && p.deptID != oldDept) {
    LogManagerOper(kLogUser, 210, p.uid, p.name, oldDept == 0 ? std::string(kUnassigned) : oldDeptName,
                   DeptLogName(p.deptID));
  }
  LogManagerOper(kLogUser, 204, p.uid, p.name, "", oplog::kOplogProfileUpdated);
  return {};
}

// Deletes the user row first and stops if that fails, leaving the other tables as they were.
// Account, name and department are read beforehand because the push and the record need them after
// the rows are gone. Batches pass log as false and write their own record.
comm::Error deleteUserCore(uint32_t uid, bool log) {
  std::string account, name;
  int64_t did = 0;
  std::vector<uint32_t> gids;
  {
    db::OpConn c(nullptr);
    if (!c) return c.error();
    auto row = c->QueryRow("SELECT account, name FROM vorn_user WHERE uid = ?", {uid});
    if (!row) return row.error();
    account = row->Text(size_t{0});
    name = row->Text(size_t{1});
    did = FirstDept(*c, uid);
    if (auto r = c->Exec("DELETE FROM vorn_user WHERE uid = ?", {uid}); !r) return r.error();
    // Must run before the membership rows are deleted below, or the loop over the kernel's groups
    // would have nothing to work on.
    if (auto rows = c->Query("SELECT gid FROM vorn_groupuser WHERE uid = ?", {uid})) gids = db::U32Column(*rows);
    // Once the user row is gone the rest is cleared as far as it goes.
    (void)c->Exec("DELETE FROM vorn_deptuser WHERE uid = ?", {uid});
    (void)c->Exec("DELETE FROM vorn_limit WHERE uid = ?", {uid});
    (void)c->Exec("DELETE FROM vorn_groupuser WHERE uid = ?", {uid});
  }
  for (uint32_t gid : gids) {
    // The kernel keeps its own group list, so the member is also taken out there; groups it does
    // not hold are passed over.
    if (kernel::GroupList().HasGroup(gid)) kernel::GroupList().RemoveMember(gid, uid);
  }
  if (config::IsOfficeMode()) kernel::NotifyUserChange(5, uid, static_cast<uint32_t>(did), name, "", 0);
  kernel::KickUser(uid, kKickByConsole);
  if (log) LogManagerOper(kLogUser, 209, uid, name, account, "");
  return {};
}

// A missing rights row counts as enabled, hence the 1 for the previous status. The new value is
// stored before the kick, so that a user who reconnects meets the new right.
comm::Error toggleUserStatusCore(uint32_t uid, int8_t status, bool log) {
  const int64_t previous = LoginRight(uid).value_or(1);
  if (comm::Error err = db::SetUserLoginLogin(uid, status)) return err;
  if (status == 0) kernel::KickUser(uid, kKickByConsole);
  if (log) LogManagerOper(kLogUser, 206, uid, logUserNameOf(uid), StatusWord(previous), StatusWord(status));
  return {};
}

comm::Error ResetUserPassword(uint32_t uid, std::string_view password) {
  // Same two steps as in creation, MD5 and then a salted hash, so that both ways of setting a
  // password store the same form.
  comm::SaltedPassword stored = comm::EncryptPassword(comm::MD5(password));
  if (comm::Error err = db::UpdateUserPassword(uid, stored.hash, stored.salt)) return err;
  LogManagerOper(kLogUser, 207, uid, logUserNameOf(uid), "", "");
  return {};
}

comm::Error UpdateUserDiskSize(uint32_t uid, uint64_t sizeMiB) {
  // The old size serves only the record. If it cannot be read it stays 0 and the update still goes
  // ahead.
  uint64_t old = 0;
  {
    db::OpConn c(nullptr);
    if (c) {
      if (auto row = c->QueryRow("SELECT disksize FROM vorn_user WHERE uid = ?", {uid})) old = row->U64(size_t{0});
    }
  }
  if (comm::Error err = db::ExecOn(nullptr, "UPDATE vorn_user SET disksize = ? WHERE uid = ?", {sizeMiB, uid})) {
    return err;
  }
  LogManagerOper(kLogUser, 205, uid, logUserNameOf(uid), fmt::format("{} MB", old), fmt::format("{} MB", sizeMiB));
  return {};
}

// Returns how many users were counted as moved; 0 also stands for no connection or an empty list.
// A did of 0 or less only removes links.
int64_t BatchAssignDept(const std::vector<uint32_t>& uids, int64_t did) {
  int64_t count = 0;
  {
    db::OpConn c(nullptr);
    if (!c) return 0;
    for (uint32_t uid : uids) {
      (void)c->Exec("DELETE FROM vorn_deptuser WHERE uid = ?", {uid});
      if (did <= 0) {
        ++count;
      } else if (c->Exec("INSERT INTO vorn_deptuser (uid, did, rorder) VALUES (?, ?, 0)", {uid, did})) {
        ++count;
      }
    }
  }
  // Nothing changed means no record. The connection's scope has ended by now, before DeptLogName
  // opens its own.
  if (count == 0) return 0;
  const std::string name = DeptLogName(did);
  if (uids.size() == 1) {
    LogManagerOper(kLogUser, 210, uids.front(), logUserNameOf(uids.front()), "", name);
  } else {
    LogManagerBatch(kLogUser, 210, count, fmt::format(oplog::kOplogBatchDept, name));
  }
  return count;
}

int64_t BatchToggleStatus(const std::vector<uint32_t>& uids, int8_t status) {
  int64_t count = 0;
  // An Error is true when it holds a failure, so a success adds 1. One failing user does not stop
  // the rest.
  for (uint32_t uid : uids) count += toggleUserStatusCore(uid, status, false) ? 0 : 1;
  if (count == 0) return 0;
  if (uids.size() == 1) {
    LogManagerOper(kLogUser, 206, uids.front(), logUserNameOf(uids.front()), "", StatusWord(status));
  } else {
    LogManagerBatch(kLogUser, 206, count, status == 1 ? oplog::kOplogBatchEnable : oplog::kOplogBatchDisable);
  }
  return count;
}

int64_t BatchDeleteUsers(const std::vector<uint32_t>& uids) {
  // Names are collected while the user rows still exist, because the record is written after the
  // deletion.
  std::vector<std::string> names;
  names.reserve(uids.size());
  for (uint32_t uid : uids) names.push_back(logUserNameOf(uid));
  int64_t count = 0;
  for (uint32_t uid : uids) count += deleteUserCore(uid, false) ? 0 : 1;
  if (count == 0) return 0;
  // A count above 0 means the list was not empty, so front() is valid here and below.
  if (uids.size() == 1) {
    LogManagerOper(kLogUser, 209, uids.front(), names.front(), names.front(), "");
  } else {
    LogManagerBatch(kLogUser, 209, count, fmt::format(oplog::kOplogBatchDelete, names.front()));
  }
  return count;
}

comm::Any BatchCreateUserResultJSON(const BatchCreateUserResult& r) {
  comm::Any accounts = comm::Any::Array();
  for (const auto& a : r.accounts) accounts.push_back(a);
  return comm::Any::Record({{"total", comm::Any::Int(r.total)},
                            {"success", comm::Any::Int(r.success)},
                            {"skipped", comm::Any::Int(r.skipped)},
                            {"accounts", std::move(accounts)}});
}

comm::Any ImportUserResultJSON(const ImportUserResult& r) {
  comm::Any errors = comm::Any::Array();
  for (const auto& e : r.errors) errors.push_back(e);
  return comm::Any::Record({{"total", comm::Any::Int(r.total)},
                            {"success", comm::Any::Int(r.success)},
                            {"skipped", comm::Any::Int(r.skipped)},
                            {"failed", comm::Any::Int(r.failed)},
                            {"errors", std::move(errors)}});
}

// The lowest did wins when several departments share a name. MIN over no rows is NULL, which
// COALESCE turns into 0, so an unknown name, an empty name and a failed query all mean no
// department. A given connection is handed to OpConn.
int64_t getDeptIDByName(std::string_view name, platform::sql::Conn* conn) {
  if (name.empty()) return 0;
  db::OpConn c(conn);
  if (!c) return 0;
  return c->QueryI64("SELECT COALESCE(MIN(did), 0) FROM vorn_dept WHERE name = ?", {name}).value_or(0);
}

// Creates one account per number from start to end, both included, with the account doubling as
// the name. Prefix "u" with 8 to 10 gives u8, u9 and u10 and a total of 3; numbers are not padded
// with zeros.
BatchCreateUserResult BatchCreateUsers(const BatchCreateUserParams& p) {
  BatchCreateUserResult out;
  out.total = p.end - p.start + 1;
  // The password is the same for all accounts, so its MD5 is taken once; the salting still happens
  // per account in createUserCore.
  const std::string digest = comm::MD5(p.password);
  const bool office = config::IsOfficeMode();
  for (int64_t i = p.start; i <= p.end; ++i) {
    const std::string account = p.prefix + std::to_string(i);
    // Any answer but 0 skips the number. The accounts list of the result holds these skipped
    // names, not the created ones.
    if (db::UserAccountExists(account) != 0) {
      ++out.skipped;
      out.accounts.push_back(account);
      continue;
    }
    auto created = createUserCore(account, account, digest, p.deptID, false);
    if (!created) continue;  // counted neither as created nor as skipped
    if (office) {
      // Sent here because createUserCore was called with notify false; the attribute version
      // follows once after the loop.
      kernel::NotifyUserChange(4, created->uid, static_cast<uint32_t>(p.deptID), account, created->signature,
                               created->order);
    }
    ++out.success;
  }
  if (out.success > 0 && office) (void)config::IncrAttrVer();
  if (out.success > 0) {
    LogManagerBatch(kLogUser, 208, out.success,
                    fmt::format(oplog::kOplogBatchCreate, out.success, out.skipped));
  }
  return out;
}

// Handles each row by itself, so a bad row never stops the import. Every row ends as success,
// skipped or failed: 5 rows with one lacking a password and one existing account give success 3,
// skipped 1, failed 1. Only failures add an error text.
ImportUserResult ImportUsers(const std::vector<ImportUserRow>& rows) {
  ImportUserResult out;
  out.total = static_cast<int64_t>(rows.size());
  const bool office = config::IsOfficeMode();
  for (const ImportUserRow& row : rows) {
    if (row.account.empty() || row.password.empty()) {
      ++out.failed;
      out.errors.push_back(row.account + ": 账号和密码不能为空");
      continue;
    }
    if (db::UserAccountExists(row.account) != 0) {
      ++out.skipped;
      continue;
    }
    // An unknown department name gives 0, and the user is then created without a department rather
    // than refused.
    const int64_t did = getDeptIDByName(row.deptName);
    auto created = createUserCore(row.account, row.name, comm::MD5(row.password), did, false);
    if (!created) {
      ++out.failed;
      out.errors.push_back(row.account + ": 创建失败");
      continue;
    }
    SetContactData(created->uid, row.mobile, row.email, row.job);
    if (office) {
      kernel::NotifyUserChange(4, created->uid, static_cast<uint32_t>(did), row.name, created->signature,
                               created->order);
    }
    ++out.success;
  }
  if (out.success > 0 && office) (void)config::IncrAttrVer();
  // Unlike the batch creation, failures alone are also recorded; an import that only skipped rows
  // leaves no record.
  if (out.success > 0 || out.failed > 0) {
    LogManagerBatch(kLogUser, 208, out.success,
                    fmt::format(oplog::kOplogImport, out.success, out.skipped, out.failed));
  }
  return out;
}

}  // namespace manager
