// The app's fast login (no password: an app that holds a full-login reply
// returns to the foreground and fetches what it missed), its login update
// (a fresh relation snapshot and the feature switches), and its push token.
#pragma once

#include "server/comm/comm_json.h"
#include "server/login/utils/utils_reply.h"

namespace login {

// Body: action, uid, userver, attrver, check_relation, kernel_addr,
// kernel_port, data_addr, data_port, local_postmid, local_hid, token,
// devtype, gid_list, and the route's "__client_ip". Stale server addresses
// answer {"code":20241210} alone; otherwise the compressed reply with the
// missed messages and actions, states, unread counts and whether to reload
// the snapshot or the user's data. Above kLoginReplyFileThreshold
// compressed bytes the whole reply goes to a reply file and the answer
// names it.
WorkerReply ProcessAppLoginFast(const comm::Any& body);
// Body: action, uid, ptlver. The 20-key login update, compressed, or a map
// naming its reply file.
WorkerReply ProcessAppLoginUpdate(const comm::Any& body);
// Body: uid, token, devtype. Stores the token (an empty one too).
comm::Any ProcessAppTokenUpdate(const comm::Any& body);
// Body: uid. Removes the user's device row.
comm::Any ProcessAppTokenDelete(const comm::Any& body);

}  // namespace login
