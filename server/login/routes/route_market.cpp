#include "server/comm/comm_convert.h"
#include "server/login/routes/reply.h"
#include "server/login/routes/routes.h"
#include "server/login/utils/utils_market.h"

namespace login {

using platform::http::Response;

Response handleMarketSearch(comm::Any& body) { return Reply(Form::J, ProcessMarketSearch(body)); }
Response handleMarketRequest(comm::Any& body) { return Reply(Form::J, ProcessMarketRequest(body)); }
Response handleMarketResponse(comm::Any& body) { return Reply(Form::J, ProcessMarketResponse(body)); }
Response handleMarketDelete(comm::Any& body) { return Reply(Form::J, ProcessMarketDelete(body)); }

// Blocking is done on the client; the server only acknowledges. The action
// is echoed only when it came as a JSON number.
platform::http::Response handleMarketBlock(comm::Any& body) {
  const comm::Any* action = body.Find("action");
  int64_t echoed = action != nullptr && action->IsNumber() ? comm::GetIntValue(body, "action") : 0;
  return ReplyJ(comm::Any::Map({{"code", 200}, {"action", echoed}}));
}

}  // namespace login
