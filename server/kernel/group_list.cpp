/*
 * Keeps group membership in memory under two levels of lock: a shard's lock guards the map from
 * group id to entry, and the entry's own lock guards its two sets. Calls that work on members copy
 * the entry's shared_ptr under the shard lock, release that lock and only then lock the entry, so
 * slow work on one group does not hold up its shard.
 */
#include "server/kernel/group_list.h"

#include <mutex>

namespace kernel {

namespace {
// The low five bits choose the shard, so id 70 gives 6; the mask must match the size of shards_.
inline std::size_t ShardOf(uint32_t id) { return id & 31; }
}  // namespace

std::shared_ptr<GroupInfo> GroupListManager::Find(uint32_t gid) const {
  auto& s = shards_[ShardOf(gid)];
  std::shared_lock lock(s.mu);
  auto it = s.groups.find(gid);
  return it == s.groups.end() ? nullptr : it->second;
}

std::shared_ptr<GroupInfo> GroupListManager::GetOrCreateGroup(uint32_t gid) {
  if (auto g = Find(gid)) return g;
  auto& s = shards_[ShardOf(gid)];
  std::unique_lock lock(s.mu);
  auto& g = s.groups[gid];
  // Another thread may have created the entry since Find released its shared lock; the check keeps
  // that entry instead of replacing it.
  if (!g) g = std::make_shared<GroupInfo>();
  return g;
}

std::optional<GroupMembers> GroupListManager::GetGroupInfo(uint32_t gid) const {
  auto g = Find(gid);
  if (!g) return std::nullopt;
  std::shared_lock lock(g->mu);
  // Both sets are copied under one lock, so they belong to the same moment.
  return GroupMembers{g->Members, g->MutedMembers};
}

bool GroupListManager::HasGroup(uint32_t gid) const { return Find(gid) != nullptr; }

void GroupListManager::AddMembersBatch(uint32_t gid, const std::vector<uint32_t>& members,
                                       const std::vector<uint32_t>& muted) {
  auto g = GetOrCreateGroup(gid);
  std::unique_lock lock(g->mu);
  // Merges into what is there: members absent from the list stay.
  g->Members.insert(members.begin(), members.end());
  g->MutedMembers.insert(muted.begin(), muted.end());
}

void GroupListManager::AddMembersBatchFromSet(uint32_t gid, const UIDSet& uids) {
  if (uids.empty()) return;
  auto g = GetOrCreateGroup(gid);
  std::unique_lock lock(g->mu);
  g->Members.insert(uids.begin(), uids.end());
}

void GroupListManager::DelMembersBatch(uint32_t gid, const UIDSet& uids) {
  if (uids.empty()) return;
  auto g = Find(gid);
  if (!g) return;
  bool empty = false;
  {
    std::unique_lock lock(g->mu);
    for (uint32_t uid : uids) {
      g->Members.erase(uid);
      g->MutedMembers.erase(uid);
    }
    empty = g->Members.empty();
  }
  if (!empty) return;
  // The shard lock is taken only after the entry's lock is released. Drop the
  // entry only if it is still the one emptied and still empty.
  auto& s = shards_[ShardOf(gid)];
  // Here both locks are held, shard first, then entry; taking them in the opposite order elsewhere
  // could deadlock.
  std::unique_lock lock(s.mu);
  auto it = s.groups.find(gid);
  if (it == s.groups.end() || it->second != g) return;
  std::shared_lock entryLock(g->mu);
  if (g->Members.empty()) s.groups.erase(it);
}

void GroupListManager::RemoveMember(uint32_t gid, uint32_t uid) {
  auto g = Find(gid);
  if (!g) return;
  std::unique_lock lock(g->mu);
  // Unlike DelMembersBatch, this leaves an emptied entry in the map, so HasGroup stays true.
  g->Members.erase(uid);
  g->MutedMembers.erase(uid);
}

void GroupListManager::RemoveGroup(uint32_t gid) {
  auto& s = shards_[ShardOf(gid)];
  std::unique_lock lock(s.mu);
  // A thread that already found the entry keeps it alive through its shared_ptr.
  s.groups.erase(gid);
}

void GroupListManager::MuteGroupMessage(uint32_t gid, uint32_t uid) {
  auto g = Find(gid);
  if (!g) return;
  std::unique_lock lock(g->mu);
  g->MutedMembers.insert(uid);
}

void GroupListManager::UnmuteGroupMessage(uint32_t gid, uint32_t uid) {
  auto g = Find(gid);
  if (!g) return;
  std::unique_lock lock(g->mu);
  g->MutedMembers.erase(uid);
}

void GroupListManager::ResetForTest() {
  // Shards are cleared one after another, not as one atomic step.
  for (auto& s : shards_) {
    std::unique_lock lock(s.mu);
    s.groups.clear();
  }
}

GroupListManager& GroupList() {
  static GroupListManager* list = new GroupListManager;  // lives for the whole process
  return *list;
}

std::optional<GroupMembers> GetGroupMembersFromCache(uint32_t gid) { return GroupList().GetGroupInfo(gid); }

void SetGroupMembersToCache(uint32_t gid, const std::vector<uint32_t>& members, const std::vector<uint32_t>& muted) {
  GroupList().AddMembersBatch(gid, members, muted);
}

}  // namespace kernel
