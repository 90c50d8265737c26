/*
 * Carries out the pushes that the server starts itself, either with a frame the caller hands over
 * or with a notice packed here. Each push looks up the receivers' connections in the user list and
 * queues one shared frame on them. Sends to several users first gather the connections into one
 * target list and then pass it to SendToConns; sends to one user loop over that user's
 * connections. Group broadcasts take their receivers from the cached group, while group sync and
 * text edits take them from the caller's list. The queries at the end read the same user list.
 */
#include "server/kernel/kernel_push.h"

#include <fmt/format.h>

#include "server/comm/comm_log.h"
#include "server/kernel/kernel_login.h"
#include "server/kernel/kernel_relay.h"
#include "server/kernel/ptl/ptl.h"
#include "server/kernel/svr_kernel.h"
#include "server/kernel/user_list.h"

namespace kernel {
namespace {

// Sends to uid's connections except skipConnID; the number sent.
std::size_t sendCounted(uint32_t uid, const protocol::Frame& frame, uint32_t skipConnID) {
  // A null frame counts as nothing sent, so the result is 0 even for a user who is online.
  if (!frame) return 0;
  std::size_t sent = 0;
  for (const auto& c : UserList().FindUser(uid)) {
    // Without the test for 0, a skipConnID of 0 would be compared with real connection ids instead
    // of meaning "skip none".
    if (skipConnID != 0 && c->ID() == skipConnID) continue;
    c->Send(frame);
    ++sent;
  }
  return sent;
}

// Does nothing while no peer link is set, so callers need not check for one.
void sendToPeer(const protocol::Frame& frame) {
  if (!frame) return;
  if (ClientConnPtr peer = GetPeerLink()) peer->Send(frame);
}

// Distinct non-zero recipients.
UIDSet recipientSet(const std::vector<uint32_t>& recipients) {
  UIDSet set;
  for (uint32_t uid : recipients)
    if (uid != 0) set.insert(uid);
  return set;
}

// The connections are looked up once, before the first frame, so all parts of a split notice go to
// the same targets even if somebody logs in or out in between.
void broadcastToUsers(const std::vector<protocol::Frame>& frames, const UIDSet& uids) {
  std::vector<ClientConnPtr> targets;
  for (uint32_t uid : uids) UserList().CollectUser(uid, targets);
  for (const auto& f : frames) SendToConns(targets, f);
}

// Fills the fields that group notices share. The caller then picks the Pack variant that decides
// what follows the head: nothing, members or text edits.
ptl::PtlSyncGroup groupHead(uint8_t kind, uint32_t gid, uint32_t ownerUID, uint64_t firstMID, std::string_view name) {
  ptl::PtlSyncGroup g;
  g.Code = ptl::kCodeOK;
  g.OperatorUID = 0;
  g.GroupID = gid;
  g.OwnerUID = ownerUID;
  g.FirstMID = firstMID;
  g.Name = std::string(name);
  g.Kind = kind;
  return g;
}

}  // namespace

std::size_t DispatchToUserCount(uint32_t uid, const protocol::Frame& frame) { return sendCounted(uid, frame, 0); }

void DispatchToUser(uint32_t uid, const protocol::Frame& frame) { sendCounted(uid, frame, 0); }

std::size_t DispatchToUserExcept(uint32_t uid, uint32_t skipConnID, const protocol::Frame& frame) {
  return sendCounted(uid, frame, skipConnID);
}

void DispatchToUsers(const std::vector<uint32_t>& uids, uint32_t skipUID, uint32_t skipConnID, const UIDSet* exclude,
                     const protocol::Frame& frame) {
  if (!frame) return;
  // Collected first and sent in one go: SendToConns spreads a large group
  // over several threads, which a member-by-member loop cannot.
  std::vector<ClientConnPtr> targets;
  for (uint32_t uid : uids) {
    // The skipUID test comes first, which is what lets that user through when `exclude` names it
    // too. With uids {A, B, B, C}, skipUID A and exclude {A, C}, A is collected without
    // skipConnID, B twice and C not at all.
    if (uid != skipUID && exclude && exclude->contains(uid)) continue;
    UserList().CollectUser(uid, targets, uid == skipUID ? skipConnID : 0);
  }
  SendToConns(targets, frame);
}

DispatchCounts DispatchToUsersMap(const UIDSet& uids, uint32_t skipUID, uint32_t skipConnID, const UIDSet* exclude,
                                  const protocol::Frame& frame) {
  DispatchCounts counts;
  std::vector<ClientConnPtr> targets;
  for (uint32_t uid : uids) {
    // Handled before the exclusion and offline checks: an offline skipUID adds 0 to delivered and
    // leaves offline alone.
    if (uid == skipUID) {
      counts.delivered += UserList().CollectUser(uid, targets, skipConnID);
      continue;
    }
    if (exclude && exclude->contains(uid)) continue;
    std::size_t n = UserList().CollectUser(uid, targets);
    if (n == 0) ++counts.offline;
    counts.delivered += n;
  }
  // Tested only after the loop, so a caller with a null frame still learns how many users are
  // offline; delivered is reset because nothing goes out.
  if (!frame) {
    counts.delivered = 0;
    return counts;
  }
  SendToConns(targets, frame);
  return counts;
}

void BroadcastSyncUser(const protocol::Frame& frame) { broadcastToAll(frame, 0); }

void BroadcastSyncDept(const protocol::Frame& frame) {
  broadcastToAll(frame, 0);
  sendToPeer(frame);
}

void BroadcastSyncGroup(uint32_t gid, const protocol::Frame& frame, uint32_t skipUID, uint32_t skipConnID) {
  auto group = GroupList().GetGroupInfo(gid);
  // Stops here for a null group pointer before its members are read; this function never loads a
  // group.
  if (!group || group->members.empty()) return;
  broadcastToUsersWithSkip(frame, group->members, skipUID, skipConnID);
}

void NotifyDeptChange(uint8_t kind, uint32_t deptID, uint32_t parentID, std::string_view name, uint16_t order) {
  BroadcastSyncDept(ptl::PackDeptNotify(kind, deptID, parentID, name, order));
}

void NotifyUserChange(uint8_t kind, uint32_t uid, uint32_t deptID, std::string_view name, std::string_view signature,
                      uint16_t order) {
  BroadcastSyncUser(ptl::PackUserNotify(kind, uid, deptID, name, signature, order));
}

void NotifyUserRename(uint32_t uid, std::string_view name, const std::vector<uint32_t>& /*recipients*/) {
  BroadcastSyncUser(ptl::PackUserRename(uid, name));
}

void NotifyUserNameColor(uint32_t uid, uint8_t colour, const std::vector<uint32_t>& /*recipients*/) {
  BroadcastSyncUser(ptl::PackUserNameColor(uid, colour));
}

// Goes to the members cached at the time of the call. An old owner already taken out of the cache
// does not get the notice, and a new owner must be in it to get one.
void NotifyGroupOwnerChange(uint32_t gid, uint32_t oldOwner, uint32_t newOwner) {
  ptl::PtlSyncGroupOwner body;
  body.Code = ptl::kCodeOK;
  body.UID = 0;
  body.GroupID = gid;
  body.OldOwner = oldOwner;
  body.NewOwner = newOwner;
  BroadcastSyncGroup(gid, body.Pack(), 0, 0);
}

void NotifyGroupSync(uint8_t kind, uint32_t gid, uint32_t ownerUID, uint64_t firstMID, std::string_view name,
                     const std::vector<uint32_t>& members, const std::vector<uint32_t>& recipients) {
  if (gid == 0 || recipients.empty()) return;
  auto head = groupHead(kind, gid, ownerUID, firstMID, name);
  std::vector<protocol::Frame> frames;
  switch (kind) {
    case ptl::kGroupMembersAdded:
    case ptl::kGroupMembersRemoved:
      // Clients apply each part as an addition or removal of its own.
      frames = head.PackWithMembersSplit(members);
      break;
    case ptl::kGroupCreated:
      frames = {head.PackWithMembers(members)};
      break;
    // Members the caller passed are left out of the frame for these kinds.
    default:
      frames = {head.Pack()};
      break;
  }
  broadcastToUsers(frames, recipientSet(recipients));
}

void NotifyGroupTextEdit(uint32_t gid, uint32_t ownerUID, std::string_view name,
                         const std::vector<ptl::GroupTextEdit>& edits, const std::vector<uint32_t>& recipients) {
  if (gid == 0 || edits.empty() || recipients.empty()) return;
  // An edit travels as a kGroupChanged notice with first message id 0; the edits follow the head.
  auto head = groupHead(ptl::kGroupChanged, gid, ownerUID, 0, name);
  broadcastToUsers({head.PackWithTextEdits(edits)}, recipientSet(recipients));
}

// Works friend by friend and skips id 0. The cache is changed before the notice is queued, so a
// friend who reacts to it meets the new relation.
void UpdateFriendRelation(uint32_t uid, const std::vector<uint32_t>& friendIDs, bool add, bool notify,
                          std::string_view name) {
  for (uint32_t friendUID : friendIDs) {
    if (friendUID == 0) continue;
    UserList().UpdateFriend(uid, friendUID, add);
    UserList().UpdateFriend(friendUID, uid, add);
    if (!notify) continue;
    ptl::PtlMarketResponse answer;
    answer.Code = ptl::kCodeOK;
    // The friend is put in as the requester and uid as the one who answers, so the client handles
    // this like the reply to a friend request of its own.
    answer.RequestUID = friendUID;
    answer.AnswerUID = uid;
    answer.AnswerState = kStateOffline;
    answer.Allow = true;
    answer.AnswerName = std::string(name);
    DispatchToUser(friendUID, answer.Pack());
  }
}

// Returns the number of connections found at the start; 0 means that the user was offline or uid
// was 0, and then nothing is logged.
std::size_t KickUser(uint32_t uid, uint8_t reason) {
  if (uid == 0) return 0;
  auto conns = UserList().FindUser(uid);
  for (const auto& c : conns) {
    comm::LogInfo("kernel", fmt::format("UID={} 被服务端强制下线: connID={} remote={} reason={}", uid, c->ID(),
                                        c->RemoteAddr(), reason));
    // The notice must be queued before the close starts, or the client would lose the connection
    // without learning the reason.
    terminateOnlineUser(c, reason);
    c->CloseGracefully(Timings().graceful);
  }
  return conns.size();
}

std::vector<UserOnlineState> GetAllUserStatesForLogin() {
  std::vector<UserOnlineState> out;
  for (const auto& [uid, sa] : UserList().GetAllUserStatesWithAver()) out.push_back({uid, sa.aver, sa.state});
  return out;
}

std::vector<UserOnlineState> GetFriendListWithStates(uint32_t uid) {
  std::vector<uint32_t> friends = UserList().GetFriends(uid);
  auto states = UserList().GetUserStatesBatchWithAver(friends);
  std::vector<UserOnlineState> out;
  out.reserve(friends.size());
  // Walks the friend list, not the state map, so friends missing from the map keep their place in
  // the result. With friends {B, 999} and only B online at aver 5 and state 3, the result is {B,
  // 5, 3}, {999, 0, 0}.
  for (uint32_t f : friends) {
    auto it = states.find(f);
    out.push_back(it == states.end() ? UserOnlineState{f, 0, 0} : UserOnlineState{f, it->second.aver, it->second.state});
  }
  return out;
}

std::vector<uint32_t> OnlineUserUIDs() {
  std::vector<uint32_t> out;
  for (const auto& [uid, state] : UserList().GetAllUserStates()) out.push_back(uid);
  return out;
}

}  // namespace kernel
