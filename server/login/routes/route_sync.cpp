#include "server/login/routes/reply.h"
#include "server/login/routes/routes.h"
#include "server/login/utils/utils_sync.h"

namespace login {

using platform::http::Response;

Response handleSyncUser(comm::Any& body) { return Reply(Form::BX, ProcessSyncUser(body)); }
Response handleSyncGroup(comm::Any& body) { return Reply(Form::BX, ProcessSyncGroup(body)); }
Response handleSyncClear(comm::Any& body) { return Reply(Form::JX, ProcessSyncClear(body)); }
Response handleGroupSyncMID(comm::Any& body) { return Reply(Form::JX, ProcessGroupSyncMID(body)); }
Response handleUserSyncMID(comm::Any& body) { return ReplyJ(ProcessUserSyncMID(body)); }

Response handleSyncRepair(comm::Any& body) {
  WorkerReply reply = ProcessSyncRepair(body);
  if (std::holds_alternative<comm::Any>(reply)) {
    return ReplyJ(comm::Any::Map({{"code", 500}, {"error", "compress failed"}}));
  }
  return Reply(Form::BX, reply);
}

}  // namespace login
