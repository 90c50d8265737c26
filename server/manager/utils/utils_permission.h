// The permission catalogue: the 33 switches of a user's rights row in eight
// groups, with their display names, in the order the console shows them; and
// reading and writing one or many users' rights. Rights changes write no
// operation record; a revoked login right disconnects the users at once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"

namespace manager {

struct PermissionItem {
  std::string_view key;    // the column of the rights row
  std::string_view name;   // display name
  std::string_view field;  // the same column
};

struct PermissionGroup {
  std::string_view key;
  std::string_view name;
  std::vector<PermissionItem> items;
};

// The fixed catalogue: login, edit, send, group, broadcast, disk, view,
// other (5, 5, 6, 3, 2, 8, 3, 1 items), login_login first.
const std::vector<PermissionGroup>& GetPermissionGroups();

// As the console receives it: a list of {"key", "name", "items": [{"key", "name", "field"}]}.
comm::Any PermissionGroupsToAny(const std::vector<PermissionGroup>& groups);

struct UserPermissionInfo {
  uint32_t UID = 0;
  std::string Account, Name;
  uint64_t DiskSize = 0;
  std::map<std::string, int64_t> Permissions;  // the 33 rights and both speeds
};
// {"uid", "account", "name", "disk_size", "permissions"}
comm::Any UserPermissionInfoJSON(const UserPermissionInfo& p);

struct PermissionUserItem {
  uint32_t UID = 0;
  std::string Account, Name;
  int64_t DeptID = 0;
  std::string DeptName;
};
// {"uid", "account", "name", "dept_id", "dept_name"}
comm::Any PermissionUserItemJSON(const PermissionUserItem& u);

// The entries of the map whose key is a right of the catalogue or a speed.
std::map<std::string, int64_t> PermissionFields(const std::map<std::string, int64_t>& values);

// The user's rights; the defaults when the user has no rights row.
comm::Result<UserPermissionInfo> GetUserPermission(uint32_t uid);
// Makes sure the rights row exists and writes the known keys; a login right
// switched off disconnects the user after the write.
comm::Error UpdateUserPermission(uint32_t uid, const std::map<std::string, int64_t>& values);
comm::Error BatchUpdateUserPermissions(const std::vector<uint32_t>& uids, const std::map<std::string, int64_t>& values);
void kickIfLoginRevoked(const std::vector<uint32_t>& uids, const std::map<std::string, int64_t>& values);

struct PermissionUserPage {
  std::vector<PermissionUserItem> list;
  int64_t total = 0;
};
// Users by uid, one entry per department link (office mode); a keyword
// matches name, account or the uid as text; did > 0 keeps that department.
comm::Result<PermissionUserPage> GetUserListForPermission(int64_t page, int64_t pageSize, std::string_view keyword,
                                                          int64_t did);

}  // namespace manager
