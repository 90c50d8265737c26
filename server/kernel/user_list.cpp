/*
 * Keeps three sharded tables in memory: connections by connection id, the same connections by user
 * id, and friend sets by user id. AddClient fills the first table and then the second, and
 * RemoveClient empties them in the same order. Lookups copy shared pointers out under a shared
 * lock, so callers go on to use the connections with the table unlocked. State and avatar updates
 * reach every connection found for the user, while the reads take the user's first one. A friend
 * set has its own lock, so a shard lock there covers just finding or creating the node.
 */
#include "server/kernel/user_list.h"

#include <algorithm>
#include <mutex>

namespace kernel {

namespace {
// The mask equals id % 32 because the count is a power of two: id 37 gives 37 & 31 = 5. With any
// other kind of count some shards would stay unused.
inline std::size_t ShardOf(uint32_t id) { return id & (kShardCount - 1); }
}  // namespace

// ---- FriendNode ----

std::vector<uint32_t> FriendNode::List() const {
  std::shared_lock lock(mu_);
  return {friends_.begin(), friends_.end()};
}

void FriendNode::Replace(const std::vector<uint32_t>& ids) {
  std::unique_lock lock(mu_);
  // The old set is dropped as a whole and duplicates collapse: {4, 4, 9} leaves two friends, an
  // empty list none.
  friends_ = std::unordered_set<uint32_t>(ids.begin(), ids.end());
}

void FriendNode::Update(uint32_t friendUID, bool add) {
  std::unique_lock lock(mu_);
  if (add) {
    friends_.insert(friendUID);
  } else {
    friends_.erase(friendUID);
  }
}

// ---- connections and the user index ----

void UserListManager::AddClient(const ClientConnPtr& conn) {
  if (!conn || conn->ID() == 0) return;
  {
    auto& s = shards_[ShardOf(conn->ID())];
    std::unique_lock lock(s.mu);
    s.conns[conn->ID()] = conn;
  }
  uint32_t uid = conn->UID();
  // A connection with UID 0 stays in the table and counts in GetOnlineCount, but not as a user.
  // Adding it again once it has a UID creates the index entry.
  if (uid == 0) return;
  auto& u = uidShards_[ShardOf(uid)];
  std::unique_lock lock(u.mu);
  auto& conns = u.index[uid];
  // Without this check a repeated add would list the connection twice and CollectUser would return
  // it twice.
  if (std::ranges::find(conns, conn) == conns.end()) conns.push_back(conn);
}

void UserListManager::RemoveClient(uint32_t connID) {
  if (connID == 0) return;
  ClientConnPtr conn;
  {
    auto& s = shards_[ShardOf(connID)];
    std::unique_lock lock(s.mu);
    auto it = s.conns.find(connID);
    if (it == s.conns.end()) return;
    // Moved out before the erase: the connection must outlive its table entry, since its UID is
    // still needed to find the index entry.
    conn = std::move(it->second);
    s.conns.erase(it);
  }
  uint32_t uid = conn->UID();
  if (uid == 0) return;
  auto& u = uidShards_[ShardOf(uid)];
  std::unique_lock lock(u.mu);
  auto it = u.index.find(uid);
  if (it == u.index.end()) return;
  std::erase(it->second, conn);
  // An empty vector must not stay behind, because IsUserOnline and GetOnlineUserCount look at the
  // keys alone.
  if (it->second.empty()) u.index.erase(it);
}

std::vector<ClientConnPtr> UserListManager::FindUser(uint32_t uid) const {
  std::vector<ClientConnPtr> out;
  CollectUser(uid, out);
  return out;
}

std::size_t UserListManager::CollectUser(uint32_t uid, std::vector<ClientConnPtr>& out, uint32_t skipConnID) const {
  auto& u = uidShards_[ShardOf(uid)];
  std::shared_lock lock(u.mu);
  auto it = u.index.find(uid);
  if (it == u.index.end()) return 0;
  std::size_t n = 0;
  for (const auto& c : it->second) {
    // With connections 5, 6 and 7 and skipConnID 6, this appends 5 and 7 and returns 2. What out
    // already held is kept.
    if (skipConnID != 0 && c->ID() == skipConnID) continue;
    out.push_back(c);
    ++n;
  }
  return n;
}

ClientConnPtr UserListManager::GetClient(uint32_t connID) const {
  auto& s = shards_[ShardOf(connID)];
  std::shared_lock lock(s.mu);
  auto it = s.conns.find(connID);
  return it == s.conns.end() ? nullptr : it->second;
}

std::vector<ClientConnPtr> UserListManager::GetAllClients(uint32_t skipConnID) const {
  std::vector<ClientConnPtr> out;
  // Shards are read one after another, so the result is not a snapshot of a single moment.
  for (auto& s : shards_) {
    std::shared_lock lock(s.mu);
    for (auto& [id, c] : s.conns) {
      if (id != skipConnID) out.push_back(c);
    }
  }
  return out;
}

std::size_t UserListManager::SendToAll(const protocol::Frame& frame, uint32_t skipConnID) const {
  // Sent outside every shard lock: Send may close a connection, and no list
  // lock is held while a connection's is taken.
  auto all = GetAllClients(skipConnID);
  SendToConns(all, frame);
  return all.size();
}

std::size_t UserListManager::GetOnlineCount() const {
  std::size_t n = 0;
  for (auto& s : shards_) {
    std::shared_lock lock(s.mu);
    n += s.conns.size();
  }
  return n;
}

std::size_t UserListManager::GetOnlineUserCount() const {
  std::size_t n = 0;
  for (auto& u : uidShards_) {
    std::shared_lock lock(u.mu);
    n += u.index.size();
  }
  return n;
}

bool UserListManager::IsUserOnline(uint32_t uid) const {
  auto& u = uidShards_[ShardOf(uid)];
  std::shared_lock lock(u.mu);
  return u.index.contains(uid);
}

void UserListManager::UpdateUserState(uint32_t uid, uint8_t state) {
  for (auto& c : FindUser(uid)) c->SetState(state);
}

void UserListManager::UpdateUserAver(uint32_t uid, uint32_t aver) {
  for (auto& c : FindUser(uid)) c->SetAver(aver);
}

uint8_t UserListManager::GetUserState(uint32_t uid) const {
  auto conns = FindUser(uid);
  // An offline user also gives 0, the same as an online one whose state is 0.
  return conns.empty() ? 0 : conns.front()->GetState();
}

std::unordered_map<uint32_t, uint8_t> UserListManager::GetUserStatesBatch(const std::vector<uint32_t>& uids) const {
  std::unordered_map<uint32_t, uint8_t> out;
  out.reserve(uids.size());
  // Offline users get an entry too, and a uid listed twice gets one.
  for (uint32_t uid : uids) out[uid] = GetUserState(uid);
  return out;
}

// Calls f(uid, connection) for one connection of every online user (its
// first), outside the index shard's lock.
template <class F>
void UserListManager::ForEachPicked(F&& f) const {
  std::vector<std::pair<uint32_t, ClientConnPtr>> picked;
  for (auto& u : uidShards_) {
    picked.clear();
    {
      std::shared_lock lock(u.mu);
      picked.reserve(u.index.size());
      for (auto& [uid, conns] : u.index) {
        if (!conns.empty()) picked.emplace_back(uid, conns.front());
      }
    }
    // The copied pointers keep the connections alive while f runs, even if one is removed
    // meanwhile.
    for (auto& [uid, c] : picked) f(uid, *c);
  }
}

std::unordered_map<uint32_t, uint8_t> UserListManager::GetAllUserStates() const {
  std::unordered_map<uint32_t, uint8_t> out;
  ForEachPicked([&](uint32_t uid, const ClientConn& c) { out[uid] = c.GetState(); });
  return out;
}

std::unordered_map<uint32_t, StateAver> UserListManager::GetAllUserStatesWithAver() const {
  std::unordered_map<uint32_t, StateAver> out;
  ForEachPicked([&](uint32_t uid, const ClientConn& c) { out[uid] = {c.GetState(), c.GetAver()}; });
  return out;
}

std::unordered_map<uint32_t, StateAver> UserListManager::GetUserStatesBatchWithAver(
    const std::vector<uint32_t>& uids) const {
  std::unordered_map<uint32_t, StateAver> out;
  out.reserve(uids.size());
  for (uint32_t uid : uids) {
    auto conns = FindUser(uid);
    out[uid] = conns.empty() ? StateAver{} : StateAver{conns.front()->GetState(), conns.front()->GetAver()};
  }
  return out;
}

void UserListManager::UpdateHeartbeat(uint32_t connID) {
  if (auto c = GetClient(connID)) c->UpdateHeartbeat();
}

// ---- friends ----

std::shared_ptr<FriendNode> UserListManager::GetOrCreateFriends(uint32_t uid) {
  auto& f = friendShards_[ShardOf(uid)];
  {
    std::shared_lock lock(f.mu);
    auto it = f.friends.find(uid);
    if (it != f.friends.end()) return it->second;
  }
  // Another thread may have created the node between the two locks. The lookup then finds it, and
  // the null check keeps it instead of replacing a set that others already hold.
  std::unique_lock lock(f.mu);
  auto& node = f.friends[uid];
  if (!node) node = std::make_shared<FriendNode>();
  return node;
}

void UserListManager::InitFriends(uint32_t uid, const std::vector<uint32_t>& friendIDs) {
  GetOrCreateFriends(uid)->Replace(friendIDs);
}

void UserListManager::UpdateFriend(uint32_t uid, uint32_t friendUID, bool add) {
  GetOrCreateFriends(uid)->Update(friendUID, add);
}

std::vector<uint32_t> UserListManager::GetFriends(uint32_t uid) const {
  std::shared_ptr<FriendNode> node;
  {
    auto& f = friendShards_[ShardOf(uid)];
    std::shared_lock lock(f.mu);
    auto it = f.friends.find(uid);
    // Reading an unknown user creates no node, unlike the two updating methods.
    if (it == f.friends.end()) return {};
    node = it->second;
  }
  return node->List();
}

void UserListManager::ResetForTest() {
  for (auto& s : shards_) {
    std::unique_lock lock(s.mu);
    s.conns.clear();
  }
  for (auto& u : uidShards_) {
    std::unique_lock lock(u.mu);
    u.index.clear();
  }
  for (auto& f : friendShards_) {
    std::unique_lock lock(f.mu);
    f.friends.clear();
  }
}

UserListManager& UserList() {
  // Never deleted, so code that still runs during process exit can use it.
  static UserListManager* list = new UserListManager;  // lives for the whole process
  return *list;
}

bool IsUserOnline(uint32_t uid) { return UserList().IsUserOnline(uid); }

void InitUserFriends(uint32_t uid, const std::vector<uint32_t>& friendIDs) { UserList().InitFriends(uid, friendIDs); }

}  // namespace kernel
