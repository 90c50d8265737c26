#include "server/login/svr_login.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "platform/http/middleware.h"
#include "platform/http/server.h"
#include "server/comm/comm_cleanup.h"
#include "server/comm/comm_convert.h"
#include "server/comm/comm_dir.h"
#include "server/comm/comm_log.h"
#include "server/comm/comm_maintenance.h"
#include "server/comm/comm_ssl.h"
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

std::mutex gMu;
std::shared_ptr<platform::http::Server> gServer;
// A stop that came while a start was still setting up: that start ends
// instead of serving.
bool gStopPending = false;
std::function<void(platform::http::Router&)> gExtraRoutes;

Response NotFound() { return Response::Text(404, "Not Found"); }

platform::http::Middleware InFlightCounter() {
  return platform::http::Around([](Request&) { stats::LoadInc(kModule); }, [](Request&) { stats::LoadDec(kModule); });
}

platform::http::Middleware RecoverWithStack() {
  return platform::http::Recover([](Request& req, std::exception_ptr, const std::string&) {
    comm::CaughtPanic p = comm::CurrentPanic();
    comm::LogLine(
        fmt::format("!!! [Login] 请求处理崩溃 !!!\nPath: {}\nPanic: {}\nStack:\n{}", req.Path(), p.message, p.stack));
    comm::AddPanicRecord(std::string(kModule), p.message, p.stack);
  });
}

platform::http::Middleware ClientCors() {
  platform::http::CorsOptions o;
  o.allowOrigins = {"*"};
  o.allowMethods = "GET,POST,PUT,DELETE,OPTIONS";
  o.allowHeaders = "Origin,Content-Type,Accept,Authorization";
  return platform::http::Cors(std::move(o));
}

std::optional<Response> MaintenanceGate(Request&) {
  if (!comm::IsMaintenanceMode()) return std::nullopt;
  Response r = ReplyJ(comm::Any::Map(
      {{"status", "maintenance"}, {"message", "Kestrova Server under maintenance. Please try again later."}}));
  r.SetStatus(503);
  return r;
}

}  // namespace

Response handleTest(comm::Any& body) {
  return ReplyJ(comm::Any::Map(
      {{"code", 200}, {"action", comm::GetIntValue(body, "action")}, {"config", config::GetBasicConfig()}}));
}

Response handleTempFileDownload(Request& req) {
  std::string_view name = req.Param("filename");
  std::optional<std::string> path = ReplyFilePath(name);
  if (!path) return NotFound();
  auto file = platform::http::OpenFile::Open(*path);
  if (!file) return NotFound();
  Response r = Response::File(200, file, 0, file->Size());
  r.SetHeader("Content-Type", "application/octet-stream");
  r.SetHeader("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  r.SetHeader("X-Content-Type-Options", "nosniff");
  comm::MarkFileForDeletion(*path);
  return r;
}

std::shared_ptr<platform::http::Router> BuildRouter(const std::function<void(platform::http::Router&)>& extra) {
  platform::http::RouterOptions ro;
  ro.caseInsensitive = true;
  ro.headForGet = true;
  ro.decodePath = false;
  auto r = std::make_shared<platform::http::Router>(ro);
  r->Use(InFlightCounter());
  r->Use(RecoverWithStack());
  r->Use(ClientCors());
  r->Use(platform::http::Gate(MaintenanceGate));

  r->Post("/api/v12/test", Route(BadBody::kIgnore, ClientIP::kNo, handleTest));
  RegisterRoutes(*r);
  if (extra) extra(*r);
  r->Get("/temp/:filename", handleTempFileDownload);
  r->NotFound([](Request&) { return NotFound(); });
  return r;
}

void SetExtraRoutesForTest(std::function<void(platform::http::Router&)> extra) {
  std::lock_guard lock(gMu);
  gExtraRoutes = std::move(extra);
}

void StartServer(const std::string& addr) {
  comm::InitFileCleanup();
  StartChatJobs();
  std::function<void(platform::http::Router&)> extra;
  {
    std::lock_guard lock(gMu);
    extra = gExtraRoutes;
  }
  platform::http::ServerOptions opts;
  opts.bodyLimit = 10 * 1024 * 1024;
  opts.spoolDir = comm::GetTempPath();
  comm::SSLConfig ssl =
      comm::LoadSSLConfig(kModule, config::GetString("ssl", "cert_file"), config::GetString("ssl", "key_file"));
  comm::SetModuleSSL(kModule, ssl.enabled);
  config::SetActualSSLEnabled(ssl.enabled);
  if (ssl.enabled) {
    opts.certFile = ssl.certFile;
    opts.keyFile = ssl.keyFile;
  }
  auto srv = std::make_shared<platform::http::Server>(BuildRouter(extra), opts);
  comm::Logf("Login Server starting on {} ({})", addr, ssl.enabled ? "HTTPS" : "HTTP");
  if (auto r = srv->Listen(addr); !r) comm::LogFatalf("Login Server Error: {}", r.error());
  bool stopped = false;
  {
    std::lock_guard lock(gMu);
    stopped = std::exchange(gStopPending, false);
    if (!stopped) gServer = srv;
  }
  if (stopped) {
    srv->Shutdown(std::chrono::milliseconds(0));
    comm::StopFileCleanup();
    StopChatJobs();
    return;
  }
  srv->Serve();
  std::lock_guard lock(gMu);
  if (gServer == srv) gServer.reset();
}

void StopServer() {
  std::shared_ptr<platform::http::Server> srv;
  {
    std::lock_guard lock(gMu);
    srv = gServer;
    if (!srv) gStopPending = true;
  }
  comm::StopFileCleanup();
  if (!srv) {
    StopChatJobs();
    return;
  }
  srv->Shutdown(kStopDeadline);
  // After the last request, so every job a request queued is in the pool.
  StopChatJobs();
}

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

uint16_t ListenPort() {
  std::lock_guard lock(gMu);
  return gServer ? gServer->Port() : 0;
}

}  // namespace login
