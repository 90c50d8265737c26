/*
 * Answers a POST probe with a fixed success message and the integer "action" taken from the
 * request body.
 */
#include "server/comm/comm_convert.h"
#include "server/comm/comm_decode.h"
#include "server/storage/messages.h"
#include "server/storage/routes/routes.h"
#include "server/storage/utils/utils_reply.h"

namespace storage {

// Clients probe the service with it; "ssl" is always false here.
Response handleTest(Request& req) {
  if (req.Method() != "POST") return methodNotAllowed();
  auto body = comm::DecodeLenientObject(req.Body());
  // A body that does not decode still gets the success reply, with action 0.
  int64_t action = body ? comm::GetIntValue(*body, "action") : 0;
  return writeJSON(comm::Any::Map({{"action", action},
                             {"code", 200},
                             {"config", comm::Any::Map({{"ssl", false}})},
                             {"message", msg::kTestSuccess}}));
}

}  // namespace storage
