// Message status questions: the stored status of messages a user sent, and
// the status times of one message (one-to-one, one group member) or who has
// read a group message.
#pragma once

#include <cstdint>
#include <vector>

#include "server/comm/comm_json.h"
#include "server/login/utils/utils_reply.h"

namespace login {

// Body: action, uid (the sender), flag_type (echoed), flag_id (the
// receiver), mids. {"code":200, "action", "flag_type", "flag_id", "mids",
// "statuses", "total_count"}: the messages with a status row, ascending.
FormReply ProcessMessageStatusGet(const comm::Any& body);
// Body: action, flag_type, flag_id, recv_uid, mid, groupmember. The echoed
// keys plus "status" and the status times, or for a whole group "read_count"
// and "read_users"; another flag_type answers code 400 "Unsupported
// flag_type".
FormReply ProcessMessageStatusDetail(const comm::Any& body);

// Message ids of a list: numbers as unsigned 64-bit ids (fractions cut),
// texts holding an unsigned decimal; anything else is skipped.
std::vector<uint64_t> ParseMIDList(const comm::Any* list);

}  // namespace login
