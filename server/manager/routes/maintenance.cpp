// Maintenance mode: its state and the switch, which asks for the
// administrator password.
#include "server/comm/comm_decode.h"
#include "server/manager/messages.h"
#include "server/manager/routes/reply.h"
#include "server/manager/routes/routes.h"
#include "server/manager/utils/utils_maintenance.h"

namespace manager {
namespace {

using platform::http::Request;
using platform::http::Response;

comm::Any ToAny(const MaintenanceStatus& s) {
  return comm::Any::Record({{"enabled", s.Enabled}, {"since", comm::Any::I64(s.Since)}});
}

Response handleMaintenanceStatus(Request&) { return OkData(ToAny(GetMaintenanceStatus())); }

Response handleMaintenanceToggle(Request& req) {
  std::string password;
  bool enable = false;
  if (comm::JsonRecord().Text("password", &password).Bool("enable", &enable).Decode(req.Body())) {
    return ErrorReply(400, msg::kInvalidParams);
  }
  if (password.empty()) return ErrorReply(400, msg::kPasswordRequired);
  // The console shows a wrong password as a failed switch, not an HTTP error.
  if (!VerifyAdminPassword(password)) return ErrorReply(200, msg::kWrongPassword);
  return OkData(ToAny(enable ? EnableMaintenance() : DisableMaintenance()));
}

}  // namespace

void RegisterMaintenanceRoutes(platform::http::Router& r) {
  r.Get("/api/server/maintenance_status", handleMaintenanceStatus);
  r.Post("/api/server/maintenance_toggle", handleMaintenanceToggle);
}

}  // namespace manager
