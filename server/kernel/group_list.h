// The group-member list: members and muted members of the groups the server
// has had to deliver to, in 32 shards (gid & 31), each entry with its own
// reader-writer lock. An entry is meant to hold the complete membership: it
// is created only by a full load or a group-creation notice.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kernel {

using UIDSet = std::unordered_set<uint32_t>;

class GroupInfo {
 public:
  mutable std::shared_mutex mu;
  UIDSet Members;
  UIDSet MutedMembers;
};

// Copies of a cached group's sets.
struct GroupMembers {
  UIDSet members;
  UIDSet muted;
};

class GroupListManager {
 public:
  std::shared_ptr<GroupInfo> GetOrCreateGroup(uint32_t gid);
  // Copies of both sets; nullopt when the group is not cached.
  std::optional<GroupMembers> GetGroupInfo(uint32_t gid) const;
  bool HasGroup(uint32_t gid) const;
  void AddMembersBatch(uint32_t gid, const std::vector<uint32_t>& members, const std::vector<uint32_t>& muted);
  void AddMembersBatchFromSet(uint32_t gid, const UIDSet& uids);
  void DelMembersBatch(uint32_t gid, const UIDSet& uids);
  void RemoveMember(uint32_t gid, uint32_t uid);
  void RemoveGroup(uint32_t gid);
  // Only on a cached group: a mute never creates an entry, so that an
  // addition guarded by HasGroup cannot pass for the whole membership.
  void MuteGroupMessage(uint32_t gid, uint32_t uid);
  void UnmuteGroupMessage(uint32_t gid, uint32_t uid);

  void ResetForTest();

 private:
  std::shared_ptr<GroupInfo> Find(uint32_t gid) const;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<uint32_t, std::shared_ptr<GroupInfo>> groups;
  };
  std::array<Shard, 32> shards_;
};

GroupListManager& GroupList();
std::optional<GroupMembers> GetGroupMembersFromCache(uint32_t gid);
void SetGroupMembersToCache(uint32_t gid, const std::vector<uint32_t>& members, const std::vector<uint32_t>& muted);

}  // namespace kernel
