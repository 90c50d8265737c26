// Unread counts: per sender of one-to-one messages above the user's sync
// mark, per group above the member's group mark (with the groups where the
// user is mentioned), and the pending friend events of market mode.
#pragma once

#include <cstdint>

#include "server/comm/comm_json.h"
#include "server/login/utils/utils_reply.h"

namespace login {

// Body: action, uid, local_postmid (optional), gid_list. {"code":200,
// "action", "user_message_stat_list", "group_message_stat_list",
// "social_list"}, sent compressed. A user without a sync mark gets the highest
// number the user holds as the mark, so that old messages do not count as
// unread; a local_postmid above the mark raises it.
FormReply ProcessGetStatistic(const comm::Any& body);

// The group counts of a gid_list (only object entries count, each by its
// "gid"): {"<gid>": {"count"[, "mention": true]}} for the groups with
// messages above the member's mark.
comm::Any GroupMessageStatList(uint32_t uid, const comm::Any* gidList);

}  // namespace login
