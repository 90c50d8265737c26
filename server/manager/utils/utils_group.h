// Group administration for the console: the list of live or dissolved
// groups, one group, creating, changing, dissolving and removing a group for
// good, its cloud-drive quota and member limit and the default limit of new
// groups; and its members: the member list, additions within the limit,
// removals, owner transfer and the manager role, and joining users to
// several groups at once.
//
// Each change is written first; only then are connected members told
// through the Kernel, the Kernel's member cache changed, the data version of
// the users concerned raised and one operation record (log type 1) queued.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"

namespace manager {

inline constexpr int64_t kGroupMinUsers = 2;
inline constexpr int64_t kGroupMaxUsers = 3500;

struct GroupListItem {
  uint32_t GID = 0;
  std::string Name;
  uint32_t RootUID = 0;
  std::string OwnerName;
  int64_t MemberCount = 0;
  std::string Shows;
  uint64_t DiskSize = 0;
};
// {"gid", "name", "root_uid", "owner_name", "member_count", "shows", "disk_size"}
comm::Any GroupListItemJSON(const GroupListItem& g);

struct GroupDetail {
  uint32_t GID = 0;
  std::string Name;
  uint32_t RootUID = 0;
  std::string OwnerName, Shows;
  int64_t MaxUser = 0, MemberCount = 0;
  uint64_t DiskSize = 0;
};
// {"gid", "name", "root_uid", "owner_name", "shows", "max_user",
// "member_count", "disk_size", "create_time"} (create_time always "").
comm::Any GroupDetailJSON(const GroupDetail& g);

struct GroupListPage {
  std::vector<GroupListItem> list;
  int64_t total = 0;
};
// Groups whose deleted column equals `deleted`, newest gid first; a keyword
// keeps groups whose name or decimal gid contains it (a LIKE pattern).
comm::Result<GroupListPage> GetGroupList(int64_t page, int64_t pageSize, std::string_view keyword, int64_t deleted);
// Live or dissolved; not-found without a row.
comm::Result<GroupDetail> GetGroupDetail(uint32_t gid);
// A new group with the owner (0: none) and first members; the new gid.
comm::Result<uint32_t> CreateGroup(std::string_view name, uint32_t ownerUID, const std::vector<uint32_t>& members);
// Name when not empty, notice always, owner when not 0.
comm::Error UpdateGroup(uint32_t gid, std::string_view name, std::string_view shows, uint32_t ownerUID);
// Marks the group dissolved (existence is not checked).
comm::Error DeleteGroup(uint32_t gid);
// Only a dissolved group: its rows, message tables and record go.
comm::Error PermanentDeleteGroup(uint32_t gid);
comm::Error UpdateGroupDiskSize(uint32_t gid, uint64_t sizeMiB);
comm::Error UpdateGroupMaxUser(uint32_t gid, int64_t limit);

struct GroupMaxUserConfig {
  int64_t DefaultMaxUser = 0;  // [group] default_max_user within 2..3500
  int64_t Limit = kGroupMaxUsers;
  int64_t Min = kGroupMinUsers;
};
// {"default_max_user", "limit", "min"}
comm::Any GroupMaxUserConfigJSON(const GroupMaxUserConfig& c);
GroupMaxUserConfig GetGroupMaxUserConfig();
// Saves the default; with applyAll also every live group's limit. The number
// of groups changed.
comm::Result<int64_t> SaveGroupDefaultMaxUser(int64_t value, bool applyAll);
// Raises the data version of every member of the group.
void bumpGroupMembersVersion(uint32_t gid);

// ---- membership ----

struct GroupMemberInfo {
  uint32_t UID = 0;
  std::string Account, Name;
  bool IsOwner = false, IsManager = false;
};
// {"uid", "account", "name", "is_owner", "is_manager"}
comm::Any GroupMemberInfoJSON(const GroupMemberInfo& m);

// The refusal of an addition that would pass the group's member limit;
// callers compare with it.
const comm::Error& ErrGroupFull();

// Owner first, then managers, then the others, each in stored order.
comm::Result<std::vector<GroupMemberInfo>> GetGroupMembers(uint32_t gid);
// Adds the uids that are not members yet; ErrGroupFull (nothing added) when
// present members plus requested non-members would pass the limit.
comm::Error AddGroupMembers(uint32_t gid, const std::vector<uint32_t>& uids);
// Removes the uids other than the owner.
comm::Error RemoveGroupMembers(uint32_t gid, const std::vector<uint32_t>& uids);
comm::Error SetGroupOwner(uint32_t gid, uint32_t uid);
comm::Error SetGroupManager(uint32_t gid, uint32_t uid, bool isManager);

struct JoinGroupsResult {
  std::vector<uint32_t> added, already, full, failed;
};
// {"added", "already", "full", "failed"}, lists [] when empty.
comm::Any JoinGroupsResultJSON(const JoinGroupsResult& r);
// One user into each group once (gid 0 skipped).
JoinGroupsResult AddUserToGroups(uint32_t uid, const std::vector<uint32_t>& gids);

struct BatchJoinGroupItem {
  uint32_t GID = 0;
  std::string Name;
  std::string Status;  // "added", "already", "full" or "failed"
  int64_t Added = 0, Already = 0;
};
// {"gid", "name", "status", "added", "already"}
comm::Any BatchJoinGroupItemJSON(const BatchJoinGroupItem& item);
// Several users into each group once (gid 0 skipped); a group that cannot
// take all of them takes none.
std::vector<BatchJoinGroupItem> AddUsersToGroups(const std::vector<uint32_t>& uids, const std::vector<uint32_t>& gids);

}  // namespace manager
