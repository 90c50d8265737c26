// What clients fetch to bring their local copy up to date: one-to-one
// messages by the user's own post numbers, group messages by the group's
// mids, the action history by its id, and the operations that clear a
// conversation and move a member's group marks.
//
// Rows are maps with exactly the keys and value kinds clients parse, so they
// go into replies as they are:
//   one-to-one: "server_mid" u64, "send_uid" u32, "recv_uid" u32, "post_mid"
//     u32 (the asking user's own number), "content", "send_time" i64 (Unix
//     seconds), "ref_mid" u64 (0 without a quote), "status" u32 (0 without a
//     status row);
//   group: "server_mid" u64, "send_uid" u32, "content", "mention",
//     "send_time" i64, "ref_mid" u64, "status" u32 (the member's own);
//   action history: "hid" u64, "post_mid" u64, "status" u32, "content".
// Lists come newest first and have no limit: callers bound the range.
#pragma once

#include <cstdint>
#include <vector>

#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"

namespace platform::sql {
class Conn;
}

namespace db {

using platform::sql::Conn;
using MessageRows = std::vector<comm::Any>;

// The user's messages numbered in (from, to] on the user's own side, sent or
// received.
comm::Result<MessageRows> GetUserAllMessages(uint32_t uid, uint64_t from, uint64_t to, Conn* conn = nullptr);
// The user's messages with those numbers on the user's side; an empty list
// runs nothing.
comm::Result<MessageRows> GetUserMessagesByPostMIDs(uint32_t uid, const std::vector<uint32_t>& posts,
                                                    Conn* conn = nullptr);
// The group's messages above `after`; empty for a group without tables.
comm::Result<MessageRows> GetGroupAllMessages(uint32_t gid, uint32_t uid, uint64_t after, Conn* conn = nullptr);
// The group's messages with those mids; empty for an empty list or a group
// without tables.
comm::Result<MessageRows> GetGroupMessagesByMIDs(uint32_t gid, uint32_t uid, const std::vector<uint64_t>& mids,
                                                 Conn* conn = nullptr);
// Action-history rows of a conversation above `after` (0: all). For a group
// (flag type 1) only the rows for every member and those for uid; for a
// user's own history uid is not used.
comm::Result<MessageRows> GetMessageActionHistory(uint32_t flagType, uint32_t flagID, uint32_t uid, uint64_t after,
                                                  Conn* conn = nullptr);

// Deletes the one-to-one messages between a and b in both directions, then
// their status rows. The action history and the post numbers stay.
comm::Error ClearUserMessage(uint32_t a, uint32_t b, Conn* conn = nullptr);
// Hides the group's history from the member: both of the member's marks move
// to the group's highest mid. Nothing happens without messages.
comm::Error DeleteGroupUserMessages(uint32_t gid, uint32_t uid, Conn* conn = nullptr);
// The member's history mark; a non-member gives the not-found error.
comm::Result<uint64_t> GetGroupUserFirstMID(uint32_t gid, uint32_t uid, Conn* conn = nullptr);
// Sets the member's group sync mark, also lower than before, but never below
// the member's history mark.
comm::Error UpdateGroupSyncMID(uint32_t gid, uint32_t uid, uint64_t mid, Conn* conn = nullptr);

}  // namespace db
