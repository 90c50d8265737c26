// User accounts for the console: statistics, one user, creating, editing,
// deleting, the login right, password and cloud-drive quota, and the batch
// department, status and delete changes. Connected clients hear of a new or
// removed user (office mode), a rename or a new name colour; a deleted or
// disabled user is disconnected (reason 5). Every change queues one
// operation record of log type 2 (user).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"
#include "platform/sql/sql.h"

namespace manager {

// The reason the console gives a kick.
inline constexpr uint8_t kKickByConsole = 5;

struct UserStats {
  int64_t TotalCount = 0, ActiveCount = 0, InactiveCount = 0;
};
// {"total_count", "active_count", "inactive_count"}
comm::Any UserStatsJSON(const UserStats& s);

struct UserInfo {
  uint32_t UID = 0;
  std::string Account, Name, Mobile, Email, Job;
  int8_t Sex = 0;
  int64_t DeptID = 0;
  std::string DeptName;
  int8_t Status = 1;  // login_login; 1 without a rights row
  uint64_t DiskSize = 0;
  int8_t NameColor = 0;
};
// {"uid", "account", "name", "mobile", "email", "job", "sex", "dept_id",
// "dept_name", "status", "disk_size", "name_color"}
comm::Any UserInfoJSON(const UserInfo& u);

comm::Result<UserStats> GetUserStats();
comm::Result<UserInfo> GetUserByID(uint32_t uid);
// False also when the count fails.
bool UserExists(uint32_t uid);
// The user's live groups; [] when none.
comm::Result<std::vector<uint32_t>> GetUserGroupIDs(uint32_t uid);

struct CreatedUser {
  uint32_t uid = 0;
  std::string signature;
  uint16_t order = 0;  // the department order given; 0 without a department
};
// The account with the password's client form (MD5 hex of the plain
// password), default rights, an avatar, a department link after every other
// member; announced in office mode when notify is set, befriended when the
// run mode is 1. Only a failed user insert fails it.
comm::Result<CreatedUser> createUserCore(std::string_view account, std::string_view name, std::string_view digest,
                                         int64_t deptID, bool notify);

struct CreateUserParams {
  std::string account, password, name;
  int64_t deptID = 0;
  std::string mobile, email, job;
};
// The new uid.
comm::Result<uint32_t> CreateUser(const CreateUserParams& p);

struct UpdateUserParams {
  uint32_t uid = 0;
  std::string name;
  int64_t deptID = 0;
  std::string mobile, email, job;
  std::optional<int64_t> nameColor;  // applied only within 0..8
};
comm::Error UpdateUser(const UpdateUserParams& p);
// Removes the user, its department links, rights row and memberships (not
// its messages, friends, files or avatar) and disconnects it.
comm::Error deleteUserCore(uint32_t uid, bool log);
comm::Error toggleUserStatusCore(uint32_t uid, int8_t status, bool log);
// Open connections stay.
comm::Error ResetUserPassword(uint32_t uid, std::string_view password);
comm::Error UpdateUserDiskSize(uint32_t uid, uint64_t sizeMiB);

// The number of users changed.
int64_t BatchAssignDept(const std::vector<uint32_t>& uids, int64_t did);
int64_t BatchToggleStatus(const std::vector<uint32_t>& uids, int8_t status);
int64_t BatchDeleteUsers(const std::vector<uint32_t>& uids);

// A numbered series: prefix + i for i in start..end, one password and one
// department.
struct BatchCreateUserParams {
  std::string prefix;
  int64_t start = 0, end = 0;
  std::string password;
  int64_t deptID = 0;
};
struct BatchCreateUserResult {
  int64_t total = 0, success = 0, skipped = 0;
  std::vector<std::string> accounts;  // the ones that existed, in number order
};
// {"total", "success", "skipped", "accounts"}
comm::Any BatchCreateUserResultJSON(const BatchCreateUserResult& r);

struct ImportUserRow {
  std::string account, name, password, deptName, mobile, email, job;
};
struct ImportUserResult {
  int64_t total = 0, success = 0, skipped = 0, failed = 0;
  std::vector<std::string> errors;  // "account: reason" per failed row
};
// {"total", "success", "skipped", "failed", "errors"}
comm::Any ImportUserResultJSON(const ImportUserResult& r);

// Existing accounts are skipped, never changed. In office mode every new
// account is announced (kind 4) and attr_ver goes up once per call; one
// operation record sums the call up.
BatchCreateUserResult BatchCreateUsers(const BatchCreateUserParams& p);
// Each row is created, skipped (the account exists) or refused on its own; a
// refused row writes nothing.
ImportUserResult ImportUsers(const std::vector<ImportUserRow>& rows);
// The did of the first department (lowest did) with exactly that name; 0 for
// an empty name, none found or a failed read.
int64_t getDeptIDByName(std::string_view name, platform::sql::Conn* conn = nullptr);

}  // namespace manager
