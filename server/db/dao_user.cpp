/*
 * Runs the SQL behind user accounts, profiles, remarks, friend pairs and rights. Operations work
 * on the caller's connection when one is given; a function that calls another operation passes
 * c.get() on, so both use the same one. Values are bound as ? parameters, and the only
 * caller-supplied text that enters a statement is a rights column name, which LimitSet checks
 * first. A missing row shows in two ways: QueryRow reports it as a NotFound error, while Query
 * gives an empty result that the caller turns into 0 or empty text.
 */
#include "server/db/dao_user.h"

#include <unordered_set>

#include <fmt/format.h>

#include "platform/base/text.h"
#include "platform/sql/sql_text.h"
#include "server/comm/comm.h"
#include "server/comm/strconv.h"
#include "server/config/config.h"
#include "server/db/dao_conn.h"
#include "server/db/dao_login.h"
#include "server/db/db_helper.h"

namespace db {

using platform::sql::Engine;
using platform::sql::Value;

namespace {


// The columns that together identify one remark. Both write paths of UpdateRemark match on them,
// so a user keeps one remark per target.
const std::vector<std::string> kRemarkKey = {"uid", "flag_type", "flag_id"};

// Column values for the SQL Server MERGE. The names must cover every column of kRemarkKey as well
// as the updated remark column.
ValueMap RemarkValues(uint32_t uid, int flagType, uint32_t flagID, std::string_view remark) {
  return {{"uid", uid}, {"flag_type", flagType}, {"flag_id", flagID}, {"remark", remark}};
}

// The 35 columns a rights update may name; they are written into the
// statement, so nothing else passes.
bool IsLimitField(std::string_view name) {
  // Built once, on the first call, from the record's own columns, so a right added to UserLimit is
  // accepted without a second list to maintain.
  static const std::unordered_set<std::string> names = [] {
    std::unordered_set<std::string> s;
    // uid is left out so that an update can never move a rights row to another user.
    for (const auto& col : RecordColumns<UserLimit>())
      if (col != "uid") s.insert(col);
    return s;
  }();
  return names.contains(std::string(name));
}

// "a = ?, b = ?" over the fields, with their values; refuses unknown names.
comm::Result<std::pair<std::string, platform::sql::Args>> LimitSet(const std::map<std::string, int64_t>& fields) {
  // The map is walked once for both parts, so placeholders and arguments stay in step:
  // {download_speed: 5, upload_speed: 7} gives "download_speed = ?, upload_speed = ?" with 5 and
  // 7. Callers append the argument of their WHERE clause afterwards.
  std::string set;
  platform::sql::Args args;
  for (const auto& [name, value] : fields) {
    if (!IsLimitField(name)) return comm::Fail(comm::ErrorKind::Invalid, fmt::format("无效的权限字段: {}", name));
    if (!set.empty()) set += ", ";
    set += name + " = ?";
    args.emplace_back(value);
  }
  return std::pair{std::move(set), std::move(args)};
}

// The SELECT list for GetUserLimit. Unlike IsLimitField it keeps uid, because the record read back
// needs it.
std::string UserLimitColumns() {
  std::string out;
  for (const auto& col : RecordColumns<UserLimit>()) {
    if (!out.empty()) out += ", ";
    out += col;
  }
  return out;
}

}  // namespace

comm::Result<std::string> GetUserName(uint32_t uid, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  auto row = c->QueryRow("SELECT name FROM vorn_user WHERE uid = ?", {uid});
  if (!row) return std::unexpected(row.error());
  return row->Text(size_t{0});
}

UserDeptInfo GetUserDeptInfo(uint32_t uid, Conn* conn) {
  OpConn c(conn);
  if (!c) return {};
  // The LEFT JOIN keeps a membership whose department row is gone; its name is then NULL and reads
  // as empty text, while did still comes from the membership.
  auto row = c->QueryRow(
      "SELECT du.did, d.name FROM vorn_deptuser du LEFT JOIN vorn_dept d ON d.did = du.did WHERE du.uid = ?", {uid});
  if (!row) return {};
  return {row->U32(size_t{0}), row->Text(size_t{1})};
}

// ---- accounts and passwords ----

uint32_t UserAccountExists(std::string_view account, Conn* conn) {
  OpConn c(conn);
  if (!c) return 0;
  auto row = c->QueryRow("SELECT uid FROM vorn_user WHERE account = ?", {account});
  // 0 stands for both no account and a failed read, so it does not prove that an account is free.
  // The unique key met by CreateUser decides that.
  return row ? row->U32(size_t{0}) : 0;
}

comm::Result<uint32_t> CreateUser(std::string_view account, std::string_view name, std::string_view password,
                                  std::string_view salt, std::string_view shows, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  // Only the fields assigned here carry values; the other columns are left to their defaults in
  // the table.
  User u;
  u.Account = account;
  u.Name = name;
  u.Password = password;
  u.Salt = salt;
  u.Shows = shows;
  u.Aver = 1;
  auto id = Create(*c, u);
  if (!id) return std::unexpected(id.error());
  return static_cast<uint32_t>(*id);
}

comm::Error UpdateUserPassword(uint32_t uid, std::string_view password, std::string_view salt, Conn* conn) {
  // Digest and salt change in one statement, so a reader never meets a new digest beside an old
  // salt. The password is stored as passed; digesting it is up to the caller.
  return ExecOn(conn, "UPDATE vorn_user SET password = ?, salt = ? WHERE uid = ?", {password, salt, uid});
}

comm::Result<UserPassword> GetUserPassword(uint32_t uid, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  auto row = c->QueryRow("SELECT password, salt FROM vorn_user WHERE uid = ?", {uid});
  if (!row) return std::unexpected(row.error());
  return UserPassword{row->Text(size_t{0}), row->Text(size_t{1})};
}

int64_t GetMaxUserOrder(Conn* conn) {
  OpConn c(conn);
  if (!c) return 0;
  // MAX over an empty table is NULL, which COALESCE turns into 0; value_or covers a failed query.
  return c->QueryI64("SELECT COALESCE(MAX(rorder), 0) FROM vorn_deptuser").value_or(0);
}

comm::Result<std::vector<uint32_t>> ExistingUserIDs(const std::vector<uint32_t>& uids, Conn* conn) {
  // An empty list is answered before a connection is taken or an IN list is built.
  if (uids.empty()) return std::vector<uint32_t>{};
  OpConn c(conn);
  if (!c) return c.fail();
  auto rows = c->Query("SELECT uid FROM vorn_user WHERE uid IN ?", {Value::SplitListOf(uids)});
  if (!rows) return std::unexpected(rows.error());
  std::unordered_set<uint32_t> found;
  for (uint32_t u : U32Column(*rows)) found.insert(u);
  std::vector<uint32_t> out;
  // The engine may return rows in any order, so the result follows the input instead. erase
  // succeeds only the first time an id is met, which drops repeats: {4242, 1001, 7, 1001} with
  // only 1001 stored gives {1001}.
  for (uint32_t u : uids)
    if (found.erase(u)) out.push_back(u);
  return out;
}

// ---- profile ----

comm::Error UpdateUserBasicInfo(uint32_t uid, std::string_view name, int sex, std::string_view job,
                                std::string_view birth, std::string_view mobile, std::string_view extnum,
                                std::string_view area, std::string_view email, std::string_view webs,
                                std::string_view shows, Conn* conn) {
  // All ten columns are overwritten, so an empty argument clears its column; callers pass the
  // current value of whatever should stay. The arguments follow the order of the placeholders,
  // with uid last.
  return ExecOn(conn,
                "UPDATE vorn_user SET name = ?, sex = ?, job = ?, birth = ?, mobile = ?, extnum = ?, area = ?, "
                "email = ?, webs = ?, shows = ? WHERE uid = ?",
                {name, sex, job, birth, mobile, extnum, area, email, webs, shows, uid});
}

comm::Error UserUpdateName(uint32_t uid, std::string_view name, Conn* conn) {
  return ExecOn(conn, "UPDATE vorn_user SET name = ? WHERE uid = ?", {name, uid});
}

comm::Error UserUpdateShow(uint32_t uid, std::string_view shows, Conn* conn) {
  return ExecOn(conn, "UPDATE vorn_user SET shows = ? WHERE uid = ?", {shows, uid});
}

comm::Result<comm::Any> GetUserFullData(uint32_t uid, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  auto row = c->QueryRow(
      "SELECT account, name, sex, job, birth, mobile, extnum, area, email, webs, shows FROM vorn_user WHERE uid = ?",
      {uid});
  if (!row) return std::unexpected(row.error());
  comm::Any out = comm::Any::Map();
  for (size_t i = 0; i < row->size(); ++i) {
    // The result's column names become the map keys, so adding a column to the SELECT adds it to
    // the output as text.
    const std::string& col = row->Names()[i];
    // sex is the one numeric column here and stays a signed number, so -1 is encoded as -1 and not
    // as a string.
    if (col == "sex") {
      out.Set(col, static_cast<int8_t>(row->I64(i)));
    } else {
      out.Set(col, row->Text(i));
    }
  }
  return out;
}

std::vector<NameColor> GetUserNameColors(Conn* conn) {
  OpConn c(conn);
  if (!c) return {};
  auto rows = c->Query("SELECT uid, namecolor FROM vorn_user WHERE namecolor > 0");
  if (!rows) return {};
  std::vector<NameColor> out;
  out.reserve(rows->size());
  // The query admits only colours above 0, so reading them as unsigned never meets a negative
  // value.
  for (const auto& r : *rows) out.push_back({r.U32(size_t{0}), r.U32(size_t{1})});
  return out;
}

comm::Result<uint32_t> IncrementUserAver(uint32_t uid, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  return RaiseAvatarVersion(*c, AvatarOwner::User, uid);
}

comm::Result<uint32_t> GetUserAver(uint32_t uid, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  // Query is used rather than QueryRow so that a missing user is an empty result, answered with 0,
  // and only a failed read is an error.
  auto rows = c->Query("SELECT aver FROM vorn_user WHERE uid = ?", {uid});
  if (!rows) return std::unexpected(rows.error());
  return rows->empty() ? 0u : static_cast<uint32_t>(rows->front().U64(size_t{0}));
}

comm::Result<int64_t> GetUserDiskUsed(uint32_t uid, Conn* conn) {
  return DiskUsedMiB(conn, "vorn_cloud_user_file", "uid", uid);
}

// ---- remarks ----

comm::Result<std::string> GetRemark(uint32_t uid, int flagType, uint32_t flagID, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  // As in GetUserAver, an empty result is not an error: a target without a remark is the ordinary
  // case.
  auto rows = c->Query("SELECT remark FROM vorn_remark WHERE uid = ? AND flag_type = ? AND flag_id = ?",
                       {uid, flagType, flagID});
  if (!rows) return std::unexpected(rows.error());
  return rows->empty() ? std::string() : rows->front().Text(size_t{0});
}

std::string UpdateRemarkMergeSQL() {
  // Uses the same table, columns, key and update list as the SQL Server branch of UpdateRemark;
  // change the two together.
  return BuildMergeSQL("vorn_remark", RemarkValues(0, 0, 0, ""), kRemarkKey, {"remark"});
}

comm::Error UpdateRemark(uint32_t uid, int flagType, uint32_t flagID, std::string_view remark, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.error();
  // SQL Server takes the MERGE statement; the other engines go through InsertOrUpdate with a full
  // record. Both match on kRemarkKey and change only the remark of an existing target.
  if (c.engine() == Engine::SQLServer)
    return executeMerge("vorn_remark", RemarkValues(uid, flagType, flagID, remark), kRemarkKey, {"remark"}, c.get());
  Remark r;
  r.UID = uid;
  r.FlagType = static_cast<int8_t>(flagType);
  r.FlagID = flagID;
  r.RemarkText = remark;
  return InsertOrUpdate(Remark::Def(), RecordInsertMap(r), kRemarkKey, {"remark"}, c.get());
}

comm::Error DeleteRemark(uint32_t uid, int flagType, uint32_t flagID, Conn* conn) {
  // Removes the row itself, whereas UpdateRemark with empty text keeps a row. GetRemark returns an
  // empty string in both cases.
  return ExecOn(conn, "DELETE FROM vorn_remark WHERE uid = ? AND flag_type = ? AND flag_id = ?",
                {uid, flagType, flagID});
}

comm::Error UpdateGroupRemark(uint32_t uid, uint32_t gid, std::string_view remark, Conn* conn) {
  return UpdateRemark(uid, 1, gid, remark, conn);
}

// ---- friends ----

namespace {

// One direction of a friendship: the owner goes into ouid, the friend into uid. The pair is the
// presence check, so repeating a call adds no second row.
comm::Error InsertFriendRow(Conn& c, uint32_t owner, uint32_t friendUID) {
  Friend f;
  f.OUID = owner;
  f.UID = friendUID;
  return InsertUnlessPresent(c, Friend::Def(), {RecordInsertMap(f)}, {"ouid", "uid"});
}

}  // namespace

comm::Error AddFriendRelation(uint32_t a, uint32_t b, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.error();
  // A call repeated after a partial failure adds only the direction that is still absent.
  if (auto err = InsertFriendRow(*c, a, b)) return err;
  return InsertFriendRow(*c, b, a);
}

comm::Result<std::vector<uint32_t>> GetFriendPureList(uint32_t uid, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  // Reading the owner's side alone is enough, because AddFriendRelation writes a row for each
  // side.
  auto rows = c->Query("SELECT uid FROM vorn_friend WHERE ouid = ?", {uid});
  if (!rows) return std::unexpected(rows.error());
  return U32Column(*rows);
}

std::vector<uint32_t> AutoAddFriendsForNewUser(uint32_t uid, Conn* conn) {
  if (!config::GetBoolDefault("register", "auto_friend", false)) return {};
  const std::string list = config::GetString("register", "auto_friends");
  if (list.empty()) return {};
  OpConn c(conn);
  if (!c) return {};
  std::vector<uint32_t> out;
  // Entries that are not numbers, 0 and the new user's own id are skipped. For user 1005 the list
  // "1001, x, 0, 1005, 1002" leaves 1001 and 1002.
  for (std::string_view piece : platform::base::Split(list, ",")) {
    auto other = comm::ParseDecimal<uint32_t>(comm::TrimSpace(piece));
    if (!other || *other == 0 || *other == uid) continue;
    // An empty error means success, so only pairs that were stored are returned; a failing one is
    // passed over and the loop goes on.
    if (!AddFriendRelation(uid, *other, c.get())) out.push_back(*other);
  }
  // The result is discarded on purpose: the friendships are already stored and are returned even
  // when raising the versions fails.
  if (!out.empty()) (void)IncrementUserDataVersion(out, c.get());
  return out;
}

// ---- rights ----

UserLimit DefaultUserLimit(uint32_t uid) {
  UserLimit l;
  l.UID = uid;
  l.Visit([](std::string_view col, auto& field) {
    using T = std::remove_cvref_t<decltype(field)>;
    // The rights are the int8_t fields, so the type test picks them out and leaves uid and the
    // speeds as they are. A new int8_t column starts as 1 unless it is named here.
    if constexpr (std::is_same_v<T, int8_t>) field = col == "linux_pc_only" ? 0 : 1;
  });
  return l;
}

comm::Result<UserLimit> GetUserLimit(uint32_t uid, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.fail();
  static const std::string sql = "SELECT " + UserLimitColumns() + " FROM vorn_limit WHERE uid = ?";
  auto row = c->QueryRow(sql, {uid});
  if (!row) {
    // Only a missing row falls back to the defaults; other errors are passed on, so a failed read
    // is not mistaken for full rights.
    if (row.error().Is(comm::ErrorKind::NotFound)) return DefaultUserLimit(uid);
    return std::unexpected(row.error());
  }
  return RecordFromRow<UserLimit>(*row);
}

comm::Error EnsureUserLimitExists(uint32_t uid, Conn* conn) {
  OpConn c(conn);
  if (!c) return c.error();
  // Counting first leaves an existing row untouched, whatever rights it holds.
  auto n = c->QueryI64("SELECT COUNT(*) FROM vorn_limit WHERE uid = ?", {uid});
  if (!n) return n.error();
  if (*n > 0) return {};
  UserLimit row = DefaultUserLimit(uid);
  return ErrorOf(Create(*c, row, Fill::Explicit));
}

comm::Error UpdateUserLimitFields(uint32_t uid, const std::map<std::string, int64_t>& fields, Conn* conn) {
  if (fields.empty()) return {};
  auto set = LimitSet(fields);
  if (!set) return set.error();
  OpConn c(conn);
  if (!c) return c.error();
  // uid goes in after the column values because its placeholder is the last one in the statement.
  set->second.emplace_back(uid);
  return ErrorOf(c->Exec("UPDATE vorn_limit SET " + set->first + " WHERE uid = ?", set->second));
}

comm::Error BatchUpdateLimitFields(const std::vector<uint32_t>& uids, const std::map<std::string, int64_t>& fields,
                                   Conn* conn) {
  if (uids.empty() || fields.empty()) return {};
  auto set = LimitSet(fields);
  if (!set) return set.error();
  OpConn c(conn);
  if (!c) return c.error();
  // The id list fills the final IN placeholder, so it too must follow the column values.
  set->second.push_back(Value::SplitListOf(uids));
  return ErrorOf(c->Exec("UPDATE vorn_limit SET " + set->first + " WHERE uid IN ?", set->second));
}

std::map<std::string, int64_t> LimitToMap(const UserLimit& limit) {
  std::map<std::string, int64_t> out;
  // Visit hands out mutable references, so it runs on a copy and the caller's record stays const.
  UserLimit copy = limit;
  copy.Visit([&](std::string_view col, auto& field) {
    if (col != "uid") out.emplace(std::string(col), static_cast<int64_t>(field));
  });
  return out;
}

}  // namespace db
