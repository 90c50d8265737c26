// Friends in market mode: searching for a user to befriend, pending friend
// requests (vorn_event), friendship rows (vorn_friend), the friendship test
// of the message path, and the rule that plain members of a live group that
// forbids friend talk stay apart.
//
// Every operation takes an optional trailing connection (see dao_conn.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sql/sql.h"
#include "server/comm/comm_error.h"

namespace db {

using platform::sql::Conn;

struct FriendSearchResult {
  uint32_t uid = 0;  // 0 when nobody was found
  std::string name;
};
// The user with the lowest uid whose account or name equals the text (or
// whose uid does, when the text is a number from 1 to 4294967295), other
// than the searcher and sharing no group with ban_friend = 1 with the
// searcher (dissolved groups and roles included). Never fails: a failed
// read finds nobody.
FriendSearchResult SearchFriend(uint32_t uid, std::string_view text, Conn* conn = nullptr);
// Replaces the requester's pending request to the asked user; returns the
// new request's iid (0 with the error when the insert fails).
comm::Result<uint64_t> AddFriendEvent(uint32_t ruid, uint32_t auid, std::string_view name, std::string_view message,
                                      Conn* conn = nullptr);
// Removes the requests of ruid to auid.
comm::Error DelFriendEvent(uint32_t ruid, uint32_t auid, Conn* conn = nullptr);
// Removes the one row (owner, friend); the other direction stays.
comm::Error DelFriendNode(uint32_t owner, uint32_t friendUID, Conn* conn = nullptr);
// Stores (a, b) and (b, a), each unless present.
comm::Error AddFriendNode(uint32_t a, uint32_t b, Conn* conn = nullptr);
// The state of the user's vorn_mem_state row; 7 (no connection) without the
// table, without a row or when the read fails.
int GetUserState(uint32_t uid, Conn* conn = nullptr);
// True when a row (owner, friend) exists, and also when the read fails.
bool IsFriend(uint32_t owner, uint32_t friendUID, Conn* conn = nullptr);
// True when a and b are both plain members (type not 1, neither the owner)
// of one live group with ban_friend = 1; false for 0, equal ids and on a
// failed read.
bool IsBlockedByGroupBanFriend(uint32_t a, uint32_t b, Conn* conn = nullptr);

}  // namespace db
