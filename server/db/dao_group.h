// Chat groups and their members (vorn_group, vorn_groupuser): creation,
// member lists and changes, the group's editable fields, dissolution and
// permanent removal; member roles, managers, owner transfer, capacity and
// speaking checks, and the per-user mute rules (vorn_mute).
//
// The owner of a group is the user whose uid equals the group's rootuid; a
// member row's type (2 owner, 1 manager, 0 member) follows it and grants no
// ownership. A group with deleted = 1 is dissolved: it keeps its rows and
// tables but drops out of every query that asks for live groups.
//
// Every operation takes an optional trailing connection (see dao_conn.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/sql/sql.h"
#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"

namespace db {

using platform::sql::Conn;

// A live group as one member sees it. Avatar versions travel in 16 bits
// (their low bits; the stored value is unchanged).
struct GroupInfo {
  uint32_t GID = 0;
  uint32_t RootUID = 0;
  std::string Name, Shows;
  uint16_t Aver = 0;
  uint64_t FirstMID = 0, SyncMID = 0;  // the member's own marks
};

struct GroupMemberInfo {
  uint32_t UID = 0;
  std::string Nickname, Name;
  uint16_t Aver = 0;
};
// {"uid", "nickname", "name", "aver"}.
comm::Any GroupMemberInfoJSON(const GroupMemberInfo& m);

struct ManageableGroup {
  uint32_t GID = 0;
  std::string Name;
  int64_t MemberCount = 0;
  uint64_t MaxUser = 0;
};
// {"gid", "name", "member_count", "max_user"}.
comm::Any ManageableGroupJSON(const ManageableGroup& g);

// ---- reads ----

// The number of the user's live groups.
comm::Result<int64_t> GetGroupsCount(uint32_t uid, Conn* conn = nullptr);
// The user's live groups with the user's own marks; no order.
comm::Result<std::vector<GroupInfo>> GetUserGroupsForLogin(uint32_t uid, Conn* conn = nullptr);
// Every member's uid (also of a dissolved group); no order.
comm::Result<std::vector<uint32_t>> GetGroupUsers(uint32_t gid, Conn* conn = nullptr);
comm::Result<std::vector<uint32_t>> GetAllGroupMembers(uint32_t gid, Conn* conn = nullptr);

struct GroupMembers {
  std::vector<uint32_t> members;
  std::vector<uint32_t> muted;  // members whose mute rule for the group is 2
};
// A failed member read is the error; a failed mute read leaves muted empty.
comm::Result<GroupMembers> LoadGroupMembers(uint32_t gid, Conn* conn = nullptr);

comm::Result<int64_t> GetGroupMemberCount(uint32_t gid, Conn* conn = nullptr);
// Members joined with their user rows (a member without one is left out).
comm::Result<std::vector<GroupMemberInfo>> GetGroupMemberList(uint32_t gid, Conn* conn = nullptr);
// At most 13 members as maps {"aver", "name", "nickname", "uid"}; no order.
comm::Result<std::vector<comm::Any>> Get13GroupUserInfo(uint32_t gid, Conn* conn = nullptr);
// The statement of Get13GroupUserInfo on an engine (SQL Server pages with
// ORDER BY (SELECT NULL)).
std::string Get13GroupUserInfoSQL(platform::sql::Engine engine);
// The member's in-group nickname; not-found when the user is no member.
comm::Result<std::string> GetGroupMyNickname(uint32_t gid, uint32_t uid, Conn* conn = nullptr);
// {"ban_friend", "ban_speak", "hide_member", "name", "shows"} of the group
// row, dissolved or not; not-found without a row.
comm::Result<comm::Any> GetGroupBasicInfo(uint32_t gid, Conn* conn = nullptr);
// The live groups the user owns, and with includeManaged also those the user
// manages, each with its member count. Never fails: an empty list.
std::vector<ManageableGroup> GetManageableGroups(uint32_t uid, bool includeManaged, Conn* conn = nullptr);
// Those of gids of which the user is a member. Never fails.
std::unordered_set<uint32_t> GetUserGroupSet(uint32_t uid, const std::vector<uint32_t>& gids, Conn* conn = nullptr);
// The uids, in input order and with repeats, that are members (want) or are
// not members (!want) of the group. A failed read counts nobody a member.
std::vector<uint32_t> FilterGroupMembership(uint32_t gid, const std::vector<uint32_t>& uids, bool want,
                                            Conn* conn = nullptr);
// Everybody who shares a live group with the user, the user left out.
std::vector<uint32_t> GetGroupPeerUIDs(uint32_t uid, Conn* conn = nullptr);
// Whom to tell about the user's profile change: friends first, then group
// peers; no 0, no self, no repeats.
std::vector<uint32_t> GetProfileSyncTargets(uint32_t uid, Conn* conn = nullptr);
// Whole MiB of the group's cloud-drive files.
comm::Result<int64_t> GetGroupDiskUsed(uint64_t gid, Conn* conn = nullptr);

// ---- writes ----

// A new group owned by rootUID with maxuser from [group] default_max_user
// (500; kept within 2..3500). Writes no member row and no message table.
comm::Result<uint32_t> GroupCreate(uint32_t rootUID, std::string_view name, Conn* conn = nullptr);
// One member row (type 0, other columns at their defaults).
comm::Error AddGroupUserData(uint32_t gid, uint32_t uid, uint64_t firstMID, Conn* conn = nullptr);
// Adds member rows, keeping existing (gid, uid) pairs unchanged.
comm::Error BatchAddGroupMembers(uint32_t gid, const std::vector<uint32_t>& uids, uint64_t firstMID,
                                 Conn* conn = nullptr);
// As BatchAddGroupMembers, leaving skipUID out.
comm::Error AddGroupUserDataEx(uint32_t gid, const std::vector<uint32_t>& uids, uint64_t firstMID, uint32_t skipUID,
                               Conn* conn = nullptr);
// The per-row member insert of SQL Server, which has no insert-unless-present.
std::string GroupMemberInsertSQL(platform::sql::Engine engine);
comm::Error BatchDeleteGroupMembers(uint32_t gid, const std::vector<uint32_t>& uids, Conn* conn = nullptr);
comm::Error DeleteGroupUser(uint32_t gid, uint32_t uid, Conn* conn = nullptr);
comm::Error UpdateGroupName(uint32_t gid, std::string_view name, Conn* conn = nullptr);
comm::Error UpdateGroupShow(uint32_t gid, std::string_view shows, Conn* conn = nullptr);
comm::Error UpdateGroupNameAndShow(uint32_t gid, std::string_view name, std::string_view shows, Conn* conn = nullptr);
// column: ban_speak, hide_member or ban_friend; any other name is refused
// ("非法的标识符: %s") and nothing is written.
comm::Error UpdateGroupBoolField(uint32_t gid, std::string_view column, bool value, Conn* conn = nullptr);
comm::Error UpdateGroupBanSpeak(uint32_t gid, bool value, Conn* conn = nullptr);
comm::Error UpdateGroupHideMember(uint32_t gid, bool value, Conn* conn = nullptr);
comm::Error UpdateGroupBanFriend(uint32_t gid, bool value, Conn* conn = nullptr);
comm::Error UpdateGroupUserNickname(uint32_t gid, uint32_t uid, std::string_view nickname, Conn* conn = nullptr);
// Writes the read mark as given, also below the stored one.
comm::Error UpdateGroupUserSyncFields(uint32_t gid, uint32_t uid, uint64_t syncMID, Conn* conn = nullptr);
comm::Error UpdateGroupDiskSize(uint64_t gid, uint64_t sizeMiB, Conn* conn = nullptr);
// Raises the group's avatar version, reads it back and queues an operation
// record (type 1, action 108, "v<n-1>" -> "v<n>").
comm::Result<uint32_t> IncrementGroupAver(uint32_t gid, Conn* conn = nullptr);
// Dissolution: deleted = 1 (the callers check the role first).
comm::Error DeleteGroupSoft(uint64_t gid, Conn* conn = nullptr);
comm::Error DeleteGroupByRootUID(uint32_t gid, Conn* conn = nullptr);
// Removes the group for good: remarks and mute rules on it, its members, its
// two message tables and its row, in that order, stopping at the first error
// (the steps before it stay done; a second call finishes the rest).
comm::Error PermanentDeleteGroup(uint64_t gid, Conn* conn = nullptr);
// Drops the table when it exists.
comm::Error dropTableIfExists(std::string_view table, Conn* conn = nullptr);

// ---- roles, owner and mute rules ----

// 2 owner, 1 manager, 0 member, -1 none (an id of 0, no live group, no
// member row, or a failed read).
int GetGroupMemberRole(uint32_t gid, uint32_t uid, Conn* conn = nullptr);
// True for the owner (of a live or dissolved group) and for a manager.
bool IsGroupManager(uint32_t gid, uint32_t uid, Conn* conn = nullptr);
// Managers' uids; empty (never absent) when there is none or the read fails.
std::vector<uint32_t> GetGroupManagerUIDs(uint32_t gid, Conn* conn = nullptr);

struct SetManagerResult {
  std::string name;  // the group's name once the live group was read
  uint32_t rootUID = 0;
  bool changed = false;
  comm::Error err;
};
SetManagerResult SetGroupMemberManager(uint32_t gid, uint32_t uid, bool isManager, Conn* conn = nullptr);
// Aligns member rows with a new owner: the old owner's row drops from 2 to 0
// (only when it says 2), the new owner's becomes 2. Errors are dropped.
void SyncGroupOwnerType(uint32_t gid, uint32_t oldOwner, uint32_t newOwner, Conn* conn = nullptr);
// Moves ownership from currentOwner to newOwner under a guard: of two
// transfers from one owner at once exactly one succeeds, the other gets
// "群主已被并发修改". Returns the group's name.
comm::Result<std::string> TransferGroupOwnerByOwner(uint32_t gid, uint32_t currentOwner, uint32_t newOwner,
                                                    Conn* conn = nullptr);
// Tests only: runs between a transfer's checks and its guarded update, so
// that two transfers can be held at that point together.
void SetTransferGuardHookForTest(std::function<void()> hook);

struct GroupCapacity {
  int64_t count = 0;
  uint64_t maxUser = 0;
  bool ok = false;  // false: no live group, or it could not be read
};
GroupCapacity GetGroupCapacity(uint32_t gid, Conn* conn = nullptr);
// True only for a live group whose ban_speak is 1.
bool IsGroupBanSpeak(uint32_t gid, Conn* conn = nullptr);

struct MuteRuleInfo {
  int FlagType = 0;
  uint32_t FlagID = 0;
  int MuteRule = 0;
};
// {"flag_type", "flag_id", "mute_rule"}; a list of them prints [] when empty.
comm::Any MuteRuleInfoJSON(const MuteRuleInfo& m);
comm::Any MuteRuleListJSON(const std::vector<MuteRuleInfo>& list);

// not-found when there is no rule.
comm::Result<int> GetMuteRule(uint32_t uid, int flagType, uint32_t flagID, Conn* conn = nullptr);
// One rule per (uid, flag_type, flag_id): inserted, or its mute_rule updated.
comm::Error UpdateMuteRule(uint32_t uid, int flagType, uint32_t flagID, int rule, Conn* conn = nullptr);
// The MERGE that UpdateMuteRule runs on SQL Server.
std::string UpdateMuteRuleMergeSQL();
comm::Error DeleteMuteRule(uint32_t uid, int flagType, uint32_t flagID, Conn* conn = nullptr);
// Every rule of the user, no order; empty (not absent) when there is none.
comm::Result<std::vector<MuteRuleInfo>> GetMuteRulesByUID(uint32_t uid, Conn* conn = nullptr);

// A list of uids as JSON: [] when empty, never null.
comm::Any UIDListJSON(const std::vector<uint32_t>& uids);

}  // namespace db
