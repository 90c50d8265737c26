// The online-user list: every logged-in connection, an index from user id to
// that user's connections, and the friend sets used in market mode.
//
// Each table has 32 shards (id & 31) with a reader-writer lock each; no
// operation holds two shard locks at once, and a connection's own lock is
// taken under a shard lock only for the short state and avatar reads. Every
// list or set returned is a copy.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/kernel/client_conn.h"

namespace kernel {

inline constexpr std::size_t kShardCount = 32;

struct StateAver {
  uint8_t state = 0;
  uint32_t aver = 0;
  friend bool operator==(const StateAver&, const StateAver&) = default;
};

class FriendNode {
 public:
  std::vector<uint32_t> List() const;
  void Replace(const std::vector<uint32_t>& ids);
  void Update(uint32_t friendUID, bool add);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<uint32_t> friends_;
};

class UserListManager {
 public:
  // Puts the connection into the table and, when its UID is not 0, into the
  // user index. Nothing for a null connection or id 0.
  void AddClient(const ClientConnPtr& conn);
  // Removes the connection and its index entry (by the UID it has now).
  void RemoveClient(uint32_t connID);

  std::vector<ClientConnPtr> FindUser(uint32_t uid) const;
  // Appends uid's connections but skipConnID (0 skips none) to out; the
  // number appended. A fan-out collects its targets with one lookup a user.
  std::size_t CollectUser(uint32_t uid, std::vector<ClientConnPtr>& out, uint32_t skipConnID = 0) const;
  ClientConnPtr GetClient(uint32_t connID) const;
  // Every connection but the one with id skipConnID (0 skips none).
  std::vector<ClientConnPtr> GetAllClients(uint32_t skipConnID) const;
  // Sends one shared frame to every connection but skipConnID; the number sent.
  std::size_t SendToAll(const protocol::Frame& frame, uint32_t skipConnID) const;

  std::size_t GetOnlineCount() const;
  std::size_t GetOnlineUserCount() const;
  bool IsUserOnline(uint32_t uid) const;

  void UpdateUserState(uint32_t uid, uint8_t state);
  void UpdateUserAver(uint32_t uid, uint32_t aver);
  uint8_t GetUserState(uint32_t uid) const;
  std::unordered_map<uint32_t, uint8_t> GetUserStatesBatch(const std::vector<uint32_t>& uids) const;
  std::unordered_map<uint32_t, uint8_t> GetAllUserStates() const;
  std::unordered_map<uint32_t, StateAver> GetAllUserStatesWithAver() const;
  std::unordered_map<uint32_t, StateAver> GetUserStatesBatchWithAver(const std::vector<uint32_t>& uids) const;
  void UpdateHeartbeat(uint32_t connID);

  std::shared_ptr<FriendNode> GetOrCreateFriends(uint32_t uid);
  void InitFriends(uint32_t uid, const std::vector<uint32_t>& friendIDs);
  void UpdateFriend(uint32_t uid, uint32_t friendUID, bool add);
  std::vector<uint32_t> GetFriends(uint32_t uid) const;

  // Empties every table (tests).
  void ResetForTest();

 private:
  struct ConnShard {
    mutable std::shared_mutex mu;
    std::unordered_map<uint32_t, ClientConnPtr> conns;
  };
  struct UIDShard {
    mutable std::shared_mutex mu;
    // A user's connections themselves (a user has few), so that a push finds
    // them without a second lookup per connection.
    std::unordered_map<uint32_t, std::vector<ClientConnPtr>> index;
  };
  struct FriendShard {
    mutable std::shared_mutex mu;
    std::unordered_map<uint32_t, std::shared_ptr<FriendNode>> friends;
  };
  template <class F>
  void ForEachPicked(F&& f) const;

  std::array<ConnShard, kShardCount> shards_;
  std::array<UIDShard, kShardCount> uidShards_;
  std::array<FriendShard, kShardCount> friendShards_;
};

// The one process-wide list.
UserListManager& UserList();
bool IsUserOnline(uint32_t uid);
void InitUserFriends(uint32_t uid, const std::vector<uint32_t>& friendIDs);

}  // namespace kernel
