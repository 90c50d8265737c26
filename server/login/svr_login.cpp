/*
 * Builds the request chain of the login server, runs it through one shared HttpService, and
 * connects the kernel's hooks to login and database functions. Starting brings up the file cleaner
 * and the job pool, builds the router and hands both with the TLS settings to the service, whose
 * teardown later stops the two helpers. Starting, stopping, the port query and the test routes all
 * go through that same service object.
 */
#include "server/login/svr_login.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "platform/http/middleware.h"
#include "platform/http/server.h"
#include "server/comm/comm_cleanup.h"
#include "server/comm/comm_convert.h"
#include "server/comm/comm_dir.h"
#include "server/comm/comm_log.h"
#include "server/comm/comm_maintenance.h"
#include "server/comm/http_middleware.h"
#include "server/comm/http_service.h"
#include "server/comm/panic.h"
#include "server/config/config.h"
#include "server/db/dao_activity.h"
#include "server/db/dao_group.h"
#include "server/db/dao_user.h"
#include "server/kernel/kernel_hooks.h"
#include "server/login/routes/reply.h"
#include "server/login/routes/routes.h"
#include "server/login/utils/utils_group.h"
#include "server/login/utils/utils_jobs.h"
#include "server/login/utils/utils_kernel.h"
#include "server/login/utils/utils_replyfile.h"
#include "server/stats/stats.h"

namespace login {
namespace {

using platform::http::Request;
using platform::http::Response;

constexpr std::string_view kModule = "Login";
constexpr auto kStopDeadline = std::chrono::seconds(5);

// A function-local static is built on first use, and C++ makes that initialization thread-safe, so
// callers on different threads get the same object.
comm::HttpService& Service() {
  static comm::HttpService service{std::string(kModule), kStopDeadline};
  return service;
}

Response NotFound() { return Response::Text(404, "Not Found"); }

platform::http::Middleware ClientCors() {
  platform::http::CorsOptions o;
  o.allowOrigins = {"*"};
  o.allowMethods = "GET,POST,PUT,DELETE,OPTIONS";
  o.allowHeaders = "Origin,Content-Type,Accept,Authorization";
  return platform::http::Cors(std::move(o));
}

// Form J with another status.
Response ReplyJStatus(int status, const comm::Any& v) {
  Response r = ReplyJ(v);
  r.SetStatus(status);
  return r;
}

}  // namespace

// A missing action is reported as 0, so an empty or unreadable body still gets a normal answer.
Response handleTest(comm::Any& body) {
  return ReplyJ(comm::Any::Map(
      {{"code", 200}, {"action", comm::GetIntValue(body, "action")}, {"config", config::GetBasicConfig()}}));
}

Response handleTempFileDownload(Request& req) {
  std::string_view name = req.Param("filename");
  // The name comes from the URL and must pass this check before it is used as a path or in the
  // header below.
  std::optional<std::string> path = ReplyFilePath(name);
  if (!path) return NotFound();
  auto file = platform::http::OpenFile::Open(*path);
  if (!file) return NotFound();
  Response r = Response::File(200, file, 0, file->Size());
  r.SetHeader("Content-Type", "application/octet-stream");
  r.SetHeader("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  r.SetHeader("X-Content-Type-Options", "nosniff");
  // Marked only after the open succeeded, so a refused or missing name leaves nothing for the
  // cleaner.
  comm::MarkFileForDeletion(*path);
  return r;
}

std::shared_ptr<platform::http::Router> BuildRouter(const std::function<void(platform::http::Router&)>& extra) {
  platform::http::RouterOptions ro;
  // Lets "/API/V12/Test" reach the same handler as "/api/v12/test".
  ro.caseInsensitive = true;
  // HEAD requests run the GET handlers, which is why handleLoginFile checks IsHead before it
  // schedules a removal.
  ro.headForGet = true;
  // Parameters stay percent-encoded: "..%2Fconfig" reaches ReplyFilePath as that literal text, and
  // its "%2F" never becomes a path separator.
  ro.decodePath = false;
  auto r = std::make_shared<platform::http::Router>(ro);
  // The counter is outermost, so a throwing handler has already been turned into a 500 by the
  // recover layer when the count goes down again.
  r->Use(comm::InFlightCounter(std::string(kModule), stats::LoadInc, stats::LoadDec));
  r->Use(comm::RecoverAndRecord({.module = std::string(kModule)}));
  r->Use(ClientCors());
  // Placed after CORS so that browsers still get their preflight answers during maintenance.
  r->Use(comm::MaintenanceGate(ReplyJStatus));

  r->Post("/api/v12/test", Route(BadBody::kIgnore, ClientIP::kNo, handleTest));
  RegisterRoutes(*r);
  if (extra) extra(*r);
  r->Get("/temp/:filename", handleTempFileDownload);
  r->NotFound([](Request&) { return NotFound(); });
  return r;
}

void SetTestRoutes(comm::RouteAdder add) { Service().Tests().Set(std::move(add)); }

void StartServer(const std::string& addr) {
  // The cleaner and the job pool start inside this setup, before the router exists, so no request
  // can mark a file or queue a job too early.
  Service().Serve(addr, [] {
    comm::InitFileCleanup();
    StartChatJobs();
    comm::HttpService::Site site;
    site.router = BuildRouter([](platform::http::Router& r) { Service().Tests().AddTo(r); });
    // 10 MiB is 10,485,760 bytes; a body one byte longer answers 413.
    site.opts.bodyLimit = 10 * 1024 * 1024;
    site.opts.spoolDir = comm::GetTempPath();
    site.certFile = config::GetString("ssl", "cert_file");
    site.keyFile = config::GetString("ssl", "key_file");
    // Receives whether TLS is really in use, which can differ from what is configured: with a
    // certificate but no key the server runs plain HTTP.
    site.onTls = config::SetActualSSLEnabled;
    // After the last request, so every job a request queued is in the pool;
    // the files still marked for deletion go with the cleaner.
    site.tearDown = [] {
      comm::StopFileCleanup();
      StopChatJobs();
    };
    return site;
  });
}

void StopServer() { Service().Stop(); }

// The hooks are free functions and lambdas without captures, so they hold nothing of the running
// server and need no new registration when it restarts.
void InitKernelCallbacks() {
  kernel::RegisterMessageStatusUpdater(updateMessageStatus);
  kernel::RegisterGroupMemberLoader(loadGroupAndSend);
  kernel::RegisterGroupMembershipFilter(
      [](uint32_t gid, const std::vector<uint32_t>& uids, bool want) { return db::FilterGroupMembership(gid, uids, want); });
  kernel::RegisterFriendListLoader([](uint32_t uid) { return db::GetFriendPureList(uid); });
  kernel::RegisterUserAverUpdater(raiseUserAver);
  kernel::RegisterGroupAverUpdater(raiseGroupAver);
  kernel::RegisterUserAverLoader(loadUserAver);
  kernel::RegisterUserLoginMultipleLoader(userLoginMultiple);
  kernel::RegisterUserLoginAllowedLoader(userLoginAllowed);
  kernel::RegisterGroupOwnerTransferHandler(ProcessGroupOwnerTransferTCP);
  kernel::RegisterUserPresenceRecorder(db::RecordUserOnline);
}

uint16_t ListenPort() { return Service().Port(); }

}  // namespace login
