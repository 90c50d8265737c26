// The hot restart of one service module.
#include "server/comm/comm_decode.h"
#include "server/comm/comm_log.h"
#include "server/comm/module_manager.h"
#include "server/manager/messages.h"
#include "server/manager/routes/reply.h"
#include "server/manager/routes/routes.h"
#include "server/manager/utils/utils_maintenance.h"

namespace manager {
namespace {

using platform::http::Request;
using platform::http::Response;

Response handleModuleRestart(Request& req) {
  std::string name;
  if (comm::Error err = comm::JsonRecord().Text("name", &name).Decode(req.Body())) {
    return ErrorReply(400, std::string(msg::kBadRequestFormat) + err.Text());
  }
  if (!IsRestartableModule(name)) {
    return ErrorReply(400, std::string(msg::kInvalidModuleName) + name + std::string(msg::kModuleNamesHint));
  }
  comm::LogInfo("Module", "管理员触发热重启: " + name);
  // Stops the module, waits for it and starts it again on the port the
  // configuration names now; the new listener is not waited for.
  if (comm::Error err = comm::RestartModule(name)) {
    comm::LogError("Module", "热重启失败: " + name + " - " + err.Text());
    return FailureReply(err, msg::kRestartFailed);
  }
  return OkMessage(name + std::string(msg::kModuleRestarted));
}

}  // namespace

void RegisterModuleRoutes(platform::http::Router& r) {
  r.Post("/api/module/restart", handleModuleRestart);
}

}  // namespace manager
