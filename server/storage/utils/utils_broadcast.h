// Bulletins: a titled message one user sends to a chosen set of users.
// Creating one sends nothing to any client.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"

namespace storage {

// Stores the bulletin, counts it, and adds the receivers that range names
// ({"users": "1001;1002"}: each piece a non-zero unsigned 32-bit number). A
// range that does not decode adds none; the bulletin stands all the same.
comm::Result<uint32_t> CreateBroadcast(uint32_t senduid, std::string_view title, std::string_view msgbuff,
                                       std::string_view msgtime, std::string_view range);
// {"bid", "msgbuff", "msgtime", "senduid"}.
comm::Result<comm::Any> GetOneBroadcast(uint32_t bid);
// List entries {"bdtitle", "bid", "msgtime", "senduid", "state"}: box 1
// sent, 2 sent and received, any other received; null when none.
comm::Result<comm::Any> GetBroadcastList(uint32_t uid, int64_t box);

}  // namespace storage
