// The permission catalogue: the 33 switches of a user's rights row in eight
// groups, with their display names, in the order the console shows them.
#pragma once

#include <string_view>
#include <vector>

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

}  // namespace manager
