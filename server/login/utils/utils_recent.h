// Recent contacts: a client keeps its list of recent conversations on the
// server, as the JSON it sent, so that the user's other devices can fetch it.
#pragma once

#include "server/comm/comm_json.h"

namespace login {

// Body: action, uid, contacts (array). Stores the list (an empty array
// included); a body without a contacts array deletes the stored one.
// {"code":200, "action", "success"}.
comm::Any ProcessRecentUpload(const comm::Any& body);
// Body: action, uid. {"code":200, "action", "data": the stored list}, or
// "no_data": true when there is none that decodes.
comm::Any ProcessRecentDownload(const comm::Any& body);

}  // namespace login
