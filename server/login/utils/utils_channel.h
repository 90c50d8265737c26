// The channel list clients show: the web links the console sets up.
#pragma once

#include "server/comm/comm_json.h"
#include "server/login/utils/utils_reply.h"

namespace login {

// Body: action. {"code":200, "action", "channels": {"<rid>": {"rid", "rname",
// "rurl", "ricon", "rorder", "rpswd", "ruid", "routlink"}, ...}}, sent compressed;
// a failed read gives an empty object.
FormReply ProcessChannelList(const comm::Any& body);

}  // namespace login
