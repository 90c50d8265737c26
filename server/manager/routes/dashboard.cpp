// The dashboard's small routes: recorded panics, the server version with
// its addresses, and a database ping.
#include "server/comm/comm_json.h"
#include "server/comm/comm_version.h"
#include "server/comm/netaddr.h"
#include "server/comm/panic.h"
#include "server/db/db_helper.h"
#include "server/manager/routes/reply.h"
#include "server/manager/routes/routes.h"

namespace manager {
namespace {

using platform::http::Request;
using platform::http::Response;

Response handlePanicRecords(Request&) { return OkData(comm::PanicRecordsToAny(comm::GetPanicRecords())); }

Response handleVersion(Request&) {
  // No address at all is null, not [].
  auto list = comm::GetServerIPs();
  comm::Any ips = list.empty() ? comm::Any::NilArray() : comm::Any::Array();
  for (const auto& ip : list) ips.push_back(ip);
  return JsonReply(200, comm::Any::Map({{"status", "ok"}, {"version", comm::GetVersion()}, {"server_ips", ips}}));
}

Response handleDBStatus(Request&) {
  return JsonReply(200, comm::Any::Map({{"status", "ok"}, {"connected", db::CheckDBConnection()}}));
}

}  // namespace

void RegisterDashboardRoutes(platform::http::Router& r) {
  r.Get("/api/dashboard/panics", handlePanicRecords);
  r.Get("/api/version", handleVersion);
  r.Get("/api/dashboard/db_status", handleDBStatus);
}

}  // namespace manager
