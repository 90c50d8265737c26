/*
 * Forwards the sync bodies to their workers and returns the replies unchanged, except for the
 * repair route, which compresses the worker's result and writes the Response itself.
 */
#include "server/login/routes/reply.h"
#include "server/login/routes/routes.h"
#include "server/login/utils/utils_sync.h"

namespace login {

using platform::http::Response;

WorkerReply handleSyncUser(comm::Any& body) { return ProcessSyncUser(body); }
WorkerReply handleSyncGroup(comm::Any& body) { return ProcessSyncGroup(body); }
WorkerReply handleSyncClear(comm::Any& body) { return ProcessSyncClear(body); }
WorkerReply handleGroupSyncMID(comm::Any& body) { return ProcessGroupSyncMID(body); }
WorkerReply handleUserSyncMID(comm::Any& body) { return ProcessUserSyncMID(body); }

// BX, with an answer of its own when compression fails.
Response handleSyncRepair(comm::Any& body) {
  // An empty result means compression failed and must be tested before the dereference below; that
  // failure is reported as code 500 inside the JSON.
  auto compressed = CompressReply(ProcessSyncRepair(body));
  if (!compressed) return ReplyJ(comm::Any::Map({{"code", 500}, {"error", "compress failed"}}));
  return Reply(Form::BX, std::move(*compressed));
}

}  // namespace login
