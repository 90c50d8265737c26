// Group sync (20230607) and owner-transfer (20230616) relays: the Kernel keeps
// its group-member list in step with what the notice says and forwards the
// notice to the members concerned.
#include <fmt/format.h>

#include "server/comm/comm_log.h"
#include "server/kernel/group_list.h"
#include "server/kernel/kernel_hooks.h"
#include "server/kernel/kernel_relay.h"
#include "server/kernel/ptl/ptl.h"
#include "server/kernel/svr_kernel.h"

namespace kernel {
namespace {

// Every connection of the cached members (muted included), or through the
// loader when the group has no cached member.
void relayToGroup(uint32_t gid, const protocol::Frame& frame, uint32_t skipUID, uint32_t skipConnID) {
  // An entry without members counts as uncached, since it cannot say whom to reach. Without a
  // loader the notice then goes nowhere.
  auto group = GroupList().GetGroupInfo(gid);
  if (group && !group->members.empty()) {
    broadcastToUsersWithSkip(frame, group->members, skipUID, skipConnID);
    return;
  }
  if (const auto& loader = Hooks().groupMemberLoader) loader(gid, frame, skipUID, skipConnID, false);
}

// Works on its own copy, so the caller's set stays intact unless it is moved in. Uids in `drop`
// that are not in `from` have no effect.
UIDSet without(UIDSet from, const UIDSet& drop) {
  for (uint32_t uid : drop) from.erase(uid);
  return from;
}

// Needs a packet whose head was just unpacked, because the uid list is read from where that
// stopped.
void membershipChange(const ClientConnPtr& conn, protocol::Packet& packet, const ptl::PtlSyncGroup& head) {
  const uint32_t gid = head.GroupID;
  const uint32_t connID = conn->ID();
  // Skipping takes a matching uid as well as the connection id. If the sender is not logged in as
  // this user, its connection is not skipped.
  const uint32_t target = head.Kind == ptl::kGroupCreated ? head.OwnerUID : head.OperatorUID;
  const protocol::Frame& frame = packet.RawBytes();

  std::vector<uint32_t> listed = ptl::ReadGroupMembers(packet);
  // The set removes duplicates: 103, 104, 103 becomes {103, 104}, so nobody is notified twice.
  UIDSet set(listed.begin(), listed.end());
  // An empty list bypasses the filter and its early return. An addition naming nobody therefore
  // still sends the changed notice to a cached group.
  if (const auto& filter = Hooks().groupMembershipFilter; filter && !set.empty()) {
    // The last argument is true for additions and creations, asking for actual members, and false
    // for removals, asking for uids that are not members.
    auto kept = filter(gid, std::vector<uint32_t>(set.begin(), set.end()), head.Kind != ptl::kGroupMembersRemoved);
    if (kept.empty()) return;
    set = UIDSet(kept.begin(), kept.end());
  }

  switch (head.Kind) {
    case ptl::kGroupMembersAdded: {
      // An uncached group stays uncached: a partial entry would pass for the whole membership.
      if (GroupList().HasGroup(gid)) GroupList().AddMembersBatchFromSet(gid, set);
      broadcastToUsersWithSkip(frame, set, target, connID);
      // Read after the addition, so the new members have to be taken out again: they already
      // received the original frame.
      auto group = GroupList().GetGroupInfo(gid);
      if (!group || group->members.empty()) return;
      broadcastToUsersWithSkip(buildSyncGroupNotify(head, ptl::kGroupChanged), without(group->members, set), target,
                               connID);
      return;
    }
    case ptl::kGroupMembersRemoved: {
      // Taken before the deletion, because removing the last members drops the entry, and the
      // remaining members are worked out from this earlier state.
      auto before = GroupList().GetGroupInfo(gid);
      if (before) GroupList().DelMembersBatch(gid, set);
      broadcastToUsersWithSkip(frame, set, target, connID);
      auto notice = buildSyncGroupNotify(head, ptl::kGroupChanged);
      if (!before || before->members.empty()) {
        if (const auto& loader = Hooks().groupMemberLoader) loader(gid, notice, target, connID, false);
        return;
      }
      broadcastToUsersWithSkip(notice, without(std::move(before->members), set), target, connID);
      return;
    }
    default:  // created: the notice names the whole new membership, owner included
      // No HasGroup test here, unlike an addition: the list is complete, so it may create the
      // entry.
      GroupList().AddMembersBatchFromSet(gid, set);
      broadcastToUsersWithSkip(frame, set, target, connID);
      return;
  }
}

}  // namespace

void handleSyncGroup(const ClientConnPtr& conn, protocol::Packet& packet) {
  ptl::PtlSyncGroup head;
  head.Unpack(packet);
  switch (head.Kind) {
    case ptl::kGroupChanged:
    case ptl::kGroupDismissed:
    case ptl::kGroupMemberQuit:
      // The relay must precede the removals below. It reads the cached members, and a leaver's
      // other connections would miss the notice if the leaver were already gone.
      relayToGroup(head.GroupID, packet.RawBytes(), head.OperatorUID, conn->ID());
      if (head.Kind == ptl::kGroupMemberQuit) GroupList().RemoveMember(head.GroupID, head.OperatorUID);
      if (head.Kind == ptl::kGroupDismissed) GroupList().RemoveGroup(head.GroupID);
      return;
    case ptl::kGroupMuteSwitch: {
      auto mute = ptl::ReadGroupMuteSwitch(packet);
      // Any flag other than kGroupMuteOn unmutes.
      if (mute.Flag == ptl::kGroupMuteOn) {
        GroupList().MuteGroupMessage(head.GroupID, mute.UID);
      } else {
        GroupList().UnmuteGroupMessage(head.GroupID, mute.UID);
      }
      return;
    }
    case ptl::kGroupMembersAdded:
    case ptl::kGroupMembersRemoved:
    case ptl::kGroupCreated:
      membershipChange(conn, packet, head);
      return;
    default:
      return;
  }
}

void handleSyncGroupOwner(const ClientConnPtr& conn, protocol::Packet& packet) {
  ptl::PtlSyncGroupOwner body;
  body.Unpack(packet);
  if (!IsPeerLink(*conn)) {
    // The hook gets the uid the connection logged in with, not the one in the packet. With no hook
    // registered the transfer is relayed.
    if (const auto& approve = Hooks().groupOwnerTransfer;
        approve && !approve(conn->UID(), body.GroupID, body.OldOwner, body.NewOwner, conn->RemoteAddr())) {
      comm::LogWarn("kernel", fmt::format("已拒绝群主转让（校验未通过，未落库、未广播）: connUID={} 包内UserUID={} "
                                          "gid={} old={} new={} remote={}",
                                          conn->UID(), body.UID, body.GroupID, body.OldOwner, body.NewOwner,
                                          conn->RemoteAddr()));
      return;
    }
  }
  // The cache is left as it is, since a transfer changes the owner and not the membership.
  relayToGroup(body.GroupID, packet.RawBytes(), body.UID, conn->ID());
}

}  // namespace kernel
