/*
 * Answers the state, message status and statistic routes. Most handlers only forward to a worker,
 * while the state route picks between a compressed and a plain reply itself and so returns a
 * finished Response.
 */
#include "server/login/routes/reply.h"
#include "server/login/routes/routes.h"
#include "server/login/utils/utils_state.h"
#include "server/login/utils/utils_statistic.h"
#include "server/login/utils/utils_status.h"

namespace login {

using platform::http::Response;

Response handleStateAll(comm::Any& body) {
  StatesReply states = ProcessGetAllStates(body);
  // Without a compressed form the reply goes out as plain JSON.
  if (!states.compressed) return ReplyJ(*states.reply);
  // The size passed along is that of the JSON text before compression, so json must be set
  // whenever compressed is.
  return Reply(Form::BX, CompressedReply{*states.compressed, states.json->size()});
}

WorkerReply handleStatusGet(comm::Any& body) { return ProcessMessageStatusGet(body); }
WorkerReply handleStatusDetail(comm::Any& body) { return ProcessMessageStatusDetail(body); }
WorkerReply handleStatistic(comm::Any& body) { return ProcessGetStatistic(body); }

}  // namespace login
