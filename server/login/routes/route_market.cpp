#include "server/comm/comm_convert.h"
#include "server/login/routes/reply.h"
#include "server/login/routes/routes.h"
#include "server/login/utils/utils_market.h"

namespace login {

using platform::http::Response;

WorkerReply handleMarketSearch(comm::Any& body) { return ProcessMarketSearch(body); }
WorkerReply handleMarketRequest(comm::Any& body) { return ProcessMarketRequest(body); }
WorkerReply handleMarketResponse(comm::Any& body) { return ProcessMarketResponse(body); }
WorkerReply handleMarketDelete(comm::Any& body) { return ProcessMarketDelete(body); }

// Blocking is done on the client; the server only acknowledges. The action
// is echoed only when it came as a JSON number.
platform::http::Response handleMarketBlock(comm::Any& body) {
  const comm::Any* action = body.Find("action");
  int64_t echoed = action != nullptr && action->IsNumber() ? comm::GetIntValue(body, "action") : 0;
  return ReplyJ(comm::Any::Map({{"code", 200}, {"action", echoed}}));
}

}  // namespace login
