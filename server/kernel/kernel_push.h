// The Kernel's push and notify operations for the rest of the server: the
// Login service, the console and the activity writer reach connected clients
// only through these. Every operation only queues frames and returns at once;
// a fan-out packs one frame and shares it among all its receivers.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "server/kernel/group_list.h"
#include "server/kernel/ptl/ptl_imp_sync_group.h"
#include "server/protocol/ptl_protocol.h"

namespace kernel {

// ---- pushes of a ready frame ----

// The number of the user's connections sent to (0 = offline).
std::size_t DispatchToUserCount(uint32_t uid, const protocol::Frame& frame);
void DispatchToUser(uint32_t uid, const protocol::Frame& frame);
// Every connection of the user except skipConnID (0 skips none); the number sent.
std::size_t DispatchToUserExcept(uint32_t uid, uint32_t skipConnID, const protocol::Frame& frame);
// For each uid in list order (no deduplication): skipUID on every connection
// but skipConnID, even when excluded; any other uid on every connection unless
// it is in `exclude` (null: none).
void DispatchToUsers(const std::vector<uint32_t>& uids, uint32_t skipUID, uint32_t skipConnID, const UIDSet* exclude,
                     const protocol::Frame& frame);

struct DispatchCounts {
  std::size_t delivered = 0;  // connections sent to, skipUID's included
  std::size_t offline = 0;    // users without a connection, not skipUID and not excluded
};
// The same rule over a set.
DispatchCounts DispatchToUsersMap(const UIDSet& uids, uint32_t skipUID, uint32_t skipConnID, const UIDSet* exclude,
                                  const protocol::Frame& frame);

// ---- broadcasts and server notices ----

// Every logged-in connection.
void BroadcastSyncUser(const protocol::Frame& frame);
// Every logged-in connection, then a copy to the peer link.
void BroadcastSyncDept(const protocol::Frame& frame);
// Every connection of every cached member (muted included) except skipUID's
// skipConnID; an uncached group gets nothing.
void BroadcastSyncGroup(uint32_t gid, const protocol::Frame& frame, uint32_t skipUID, uint32_t skipConnID);

void NotifyDeptChange(uint8_t kind, uint32_t deptID, uint32_t parentID, std::string_view name, uint16_t order);
// Kind 4 added, 5 removed; to every logged-in connection. The peer link gets
// no copy (it is sent the notices of these kinds that clients relay).
void NotifyUserChange(uint8_t kind, uint32_t uid, uint32_t deptID, std::string_view name, std::string_view signature,
                      uint16_t order);
// To every logged-in connection; the recipient list is not used.
void NotifyUserRename(uint32_t uid, std::string_view name, const std::vector<uint32_t>& recipients);
void NotifyUserNameColor(uint32_t uid, uint8_t colour, const std::vector<uint32_t>& recipients);
void NotifyGroupOwnerChange(uint32_t gid, uint32_t oldOwner, uint32_t newOwner);
// Kinds 0, 1 and 5 carry the member list (0 and 1 spread over several frames
// when it is long); to every connection of each distinct non-zero recipient.
// The group-member list is not touched.
void NotifyGroupSync(uint8_t kind, uint32_t gid, uint32_t ownerUID, uint64_t firstMID, std::string_view name,
                     const std::vector<uint32_t>& members, const std::vector<uint32_t>& recipients);
void NotifyGroupTextEdit(uint32_t gid, uint32_t ownerUID, std::string_view name,
                         const std::vector<ptl::GroupTextEdit>& edits, const std::vector<uint32_t>& recipients);
// Updates both directions of each pair in the friend cache; with notify, each
// friend gets a friend answer naming uid.
void UpdateFriendRelation(uint32_t uid, const std::vector<uint32_t>& friendIDs, bool add, bool notify,
                          std::string_view name);
// Sends each of the user's connections the offline notice and closes it
// gracefully; the number of connections.
std::size_t KickUser(uint32_t uid, uint8_t reason);

// ---- queries ----

struct UserOnlineState {
  uint32_t uid = 0;
  uint32_t aver = 0;
  uint8_t state = 0;
  friend bool operator==(const UserOnlineState&, const UserOnlineState&) = default;
};
// One entry per online user, in no particular order.
std::vector<UserOnlineState> GetAllUserStatesForLogin();
// One entry per cached friend of uid; offline friends with 0 and 0.
std::vector<UserOnlineState> GetFriendListWithStates(uint32_t uid);
std::vector<uint32_t> OnlineUserUIDs();

}  // namespace kernel
