// Message sync: what a client fetches to bring its local copy up to date
// (one-to-one messages by the user's own numbers, a group's messages by
// mid, the action history), the removal of a conversation, the client's
// sync marks, and the refetch of messages a client found missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/comm/comm_json.h"
#include "server/db/dao_message_sync.h"
#include "server/login/utils/utils_reply.h"

namespace login {

// Compressed sync replies above this many bytes go to a reply file.
inline constexpr std::size_t kSyncReplyFileThreshold = 1048576;
// A repair from a mid returns at most this many of the newest messages.
inline constexpr std::size_t kRepairLimit = 200;

// Body: action, flag_id (the user), local_postmid, server_postmid (0: the
// user's highest number), local_hid. Messages numbered in (local, server],
// actions above local_hid; raises the user's sync mark to the larger of the
// two numbers.
WorkerReply ProcessSyncUser(const comm::Any& body);
// Body: action, flag_id (the gid), recv_uid (the member), local_postmid,
// local_hid. Every message above the larger of local_postmid and the
// member's firstmid; the actions for the member or for everyone.
WorkerReply ProcessSyncGroup(const comm::Any& body);
// Body: action, uid, flag_type, flag_id. A group: the member's marks move to
// the group's highest mid. Otherwise the one-to-one conversation is deleted
// for both users. Always code 200.
comm::Any ProcessSyncClear(const comm::Any& body);
// Body: action, gid, uid, syncmid. Sets the member's group mark (also lower,
// never below firstmid); "success" when the update ran.
comm::Any ProcessGroupSyncMID(const comm::Any& body);
// Body: action, uid, syncmid. Raises the user's one-to-one mark.
comm::Any ProcessUserSyncMID(const comm::Any& body);
// Body: action, flag_type, flag_id, uid, from_mid, gap_list. The listed
// messages, else the newest kRepairLimit from from_mid on; never a file.
comm::Any ProcessSyncRepair(const comm::Any& body);

// Message or action rows as clients read them: null when there are none.
comm::Any MessageRowList(comm::Result<db::MessageRows> rows);

// The ids of a gap list: texts holding an unsigned decimal of at most 32
// bits, numbers cut to 32 bits (fractions dropped); others skipped.
std::vector<uint32_t> ParseGapList(const comm::Any* list);

}  // namespace login
