// Chat users and their profiles (vorn_user): accounts and passwords, profile
// columns, name colours, avatar versions, private remarks on contacts and
// groups (vorn_remark), personal disk use, friend pairs (vorn_friend) and the
// automatic friends of a new user, the user's department; and the reading
// and changing of a user's rights row (vorn_limit).
//
// Every operation takes an optional trailing connection (see dao_conn.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/sql.h"
#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"
#include "server/db/db_tables.h"

namespace db {

using platform::sql::Conn;

// `name` of the user's row; the not-found error when there is none.
comm::Result<std::string> GetUserName(uint32_t uid, Conn* conn = nullptr);

struct UserDeptInfo {
  uint32_t did = 0;
  std::string name;
};
// One department membership of the user (the first row the engine returns)
// with that department's name. Department 0 and an empty name when the user
// has none or the read fails; the id and an empty name when the department
// row is missing.
UserDeptInfo GetUserDeptInfo(uint32_t uid, Conn* conn = nullptr);

// ---- accounts and passwords ----

// The uid of the account (compared under the column's collation); 0 when
// there is none or the read fails.
uint32_t UserAccountExists(std::string_view account, Conn* conn = nullptr);
// A new user with avatar version 1 and every other column at its default.
// An account that exists fails on the unique key.
comm::Result<uint32_t> CreateUser(std::string_view account, std::string_view name, std::string_view password,
                                  std::string_view salt, std::string_view shows, Conn* conn = nullptr);
comm::Error UpdateUserPassword(uint32_t uid, std::string_view password, std::string_view salt, Conn* conn = nullptr);

struct UserPassword {
  std::string password;  // the stored digest
  std::string salt;
};
comm::Result<UserPassword> GetUserPassword(uint32_t uid, Conn* conn = nullptr);
// The highest department-membership order; 0 when none or on failure.
int64_t GetMaxUserOrder(Conn* conn = nullptr);
// The uids among uids that have a user row, in input order, each once.
comm::Result<std::vector<uint32_t>> ExistingUserIDs(const std::vector<uint32_t>& uids, Conn* conn = nullptr);

// ---- profile ----

comm::Error UpdateUserBasicInfo(uint32_t uid, std::string_view name, int sex, std::string_view job,
                                std::string_view birth, std::string_view mobile, std::string_view extnum,
                                std::string_view area, std::string_view email, std::string_view webs,
                                std::string_view shows, Conn* conn = nullptr);
comm::Error UserUpdateName(uint32_t uid, std::string_view name, Conn* conn = nullptr);
comm::Error UserUpdateShow(uint32_t uid, std::string_view shows, Conn* conn = nullptr);
// {"account", "area", "birth", "email", "extnum", "job", "mobile", "name",
// "sex", "shows", "webs"}.
comm::Result<comm::Any> GetUserFullData(uint32_t uid, Conn* conn = nullptr);

struct NameColor {
  uint32_t uid = 0;
  uint32_t color = 0;
};
// Users whose namecolor is above 0; empty when the read fails.
std::vector<NameColor> GetUserNameColors(Conn* conn = nullptr);
// Raises the avatar version, reads it back and queues an operation record
// (type 2, action 202, "v<n-1>" -> "v<n>").
comm::Result<uint32_t> IncrementUserAver(uint32_t uid, Conn* conn = nullptr);
// 0 without error when the user has no row.
comm::Result<uint32_t> GetUserAver(uint32_t uid, Conn* conn = nullptr);
// Whole MiB of the user's personal cloud files.
comm::Result<int64_t> GetUserDiskUsed(uint32_t uid, Conn* conn = nullptr);

// ---- remarks (flag type 0 a user, 1 a group) ----

// Empty without error when there is none.
comm::Result<std::string> GetRemark(uint32_t uid, int flagType, uint32_t flagID, Conn* conn = nullptr);
comm::Error UpdateRemark(uint32_t uid, int flagType, uint32_t flagID, std::string_view remark, Conn* conn = nullptr);
// The MERGE that UpdateRemark runs on SQL Server.
std::string UpdateRemarkMergeSQL();
comm::Error DeleteRemark(uint32_t uid, int flagType, uint32_t flagID, Conn* conn = nullptr);
comm::Error UpdateGroupRemark(uint32_t uid, uint32_t gid, std::string_view remark, Conn* conn = nullptr);

// ---- friends ----

// Both directions of a friendship, each inserted unless present: (a, b)
// first; when that fails nothing more is written.
comm::Error AddFriendRelation(uint32_t a, uint32_t b, Conn* conn = nullptr);
// The friends of the user (owner ouid), repeated rows repeated.
comm::Result<std::vector<uint32_t>> GetFriendPureList(uint32_t uid, Conn* conn = nullptr);
// Befriends the new user with the users of [register] auto_friends when
// [register] auto_friend is on; returns the uids befriended, in list order,
// and raises their data versions.
std::vector<uint32_t> AutoAddFriendsForNewUser(uint32_t uid, Conn* conn = nullptr);

// ---- rights ----

// Every right on except linux_pc_only, both speeds 0.
UserLimit DefaultUserLimit(uint32_t uid);
// The user's rights row; the defaults (no row created) when there is none.
comm::Result<UserLimit> GetUserLimit(uint32_t uid, Conn* conn = nullptr);
// Creates the default rights row when the user has none.
comm::Error EnsureUserLimitExists(uint32_t uid, Conn* conn = nullptr);
// Sets the named columns (the 33 rights, upload_speed, download_speed) of the
// user's row in one statement. Any other name is refused ("无效的权限字段:
// %s") and nothing is written. A user without a row is not changed.
comm::Error UpdateUserLimitFields(uint32_t uid, const std::map<std::string, int64_t>& fields, Conn* conn = nullptr);
// The same for every listed user (runs of 500 inside one transaction).
comm::Error BatchUpdateLimitFields(const std::vector<uint32_t>& uids, const std::map<std::string, int64_t>& fields,
                                   Conn* conn = nullptr);
// The 33 rights and both speeds by column name, values as stored.
std::map<std::string, int64_t> LimitToMap(const UserLimit& limit);

}  // namespace db
