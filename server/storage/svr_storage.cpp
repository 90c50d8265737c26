#include "server/storage/svr_storage.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "platform/http/files.h"
#include "platform/http/middleware.h"
#include "server/comm/comm_dir.h"
#include "server/comm/comm_log.h"
#include "server/comm/comm_maintenance.h"
#include "server/comm/http_service.h"
#include "server/comm/panic.h"
#include "server/comm/safego.h"
#include "server/config/config.h"
#include "server/stats/stats.h"
#include "server/storage/messages.h"
#include "server/storage/routes/routes.h"
#include "server/storage/utils/utils_migrate.h"
#include "server/storage/utils/utils_reply.h"

namespace storage {
namespace {

using platform::http::Request;
using platform::http::Response;

constexpr std::string_view kModule = "Storage";

std::atomic<bool> gTestRoutes{false};

comm::HttpService& Service() {
  static comm::HttpService service{std::string(kModule), std::chrono::seconds(3)};
  return service;
}

platform::http::Middleware statsMiddleware() {
  return platform::http::Around([](Request&) { stats::LoadInc(kModule); },
                                [](Request&) { stats::LoadDec(kModule); });
}

platform::http::Middleware recoveryMiddleware() {
  return platform::http::Recover(
      [](Request&, std::exception_ptr, const std::string&) {
        comm::CaughtPanic p = comm::CurrentPanic();
        comm::AddPanicRecord(std::string(kModule), p.message, p.stack);
      },
      [](const std::string&) { return Response::Empty(500); });
}

// CORS headers on every reply, OPTIONS on any path answered here; and no
// reply of this service is ever sniffed into another type.
platform::http::Middleware corsMiddleware() {
  platform::http::CorsOptions o;
  o.allowMethods = "GET,POST,PUT,DELETE,OPTIONS,HEAD";
  o.allowHeaders = "Origin,Content-Type,Accept,Authorization,ftype,fhash,fname";
  o.preflightStatus = 200;
  o.everyOptionsIsPreflight = true;
  o.headersOnEveryReply = true;
  return [cors = platform::http::Cors(std::move(o))](Request& req, const platform::http::Next& next) {
    Response r = cors(req, next);
    r.SetHeader("X-Content-Type-Options", "nosniff");
    return r;
  };
}

platform::http::Middleware maintenanceMiddleware() {
  return platform::http::Gate([](Request&) -> std::optional<Response> {
    if (!comm::IsMaintenanceMode()) return std::nullopt;
    return writeJSONStatus(503, comm::Any::Map({{"message", msg::kMaintenance}, {"status", "maintenance"}}));
  });
}

// Static folders are named below the base folder, like the rest of the tree.
std::string PublicFile(std::string_view name) { return comm::JoinClean(comm::GetPublicPath(), name); }

void RegisterStatic(platform::http::Router& r) {
  platform::http::StaticOptions noCache;
  noCache.extraHeaders.Set("Cache-Control", "no-cache, no-store, must-revalidate");
  platform::http::StaticOptions channel = noCache;
  channel.attachActive = true;  // icons are uploaded through the console
  r.Static("/channel", PublicFile("channel"), channel);
  r.Any("/download", [](Request&) { return Response::Redirect(301, "/download/"); });
  r.Static("/download", PublicFile("download"), noCache);
  r.Static("/public/updater", PublicFile("updater"), noCache);
  r.Any("/favicon.ico", [](Request& req) { return platform::http::ServeFile(req, PublicFile("favicon.ico")); });
  r.NotFound([](Request& req) {
    if (req.Path() == "/") return platform::http::ServeFile(req, PublicFile("index.html"));
    return Response::Error(404, "404 page not found");
  });
}

}  // namespace

std::shared_ptr<platform::http::Router> BuildRouter() {
  auto r = std::make_shared<platform::http::Router>();
  r->Use(statsMiddleware());
  r->Use(recoveryMiddleware());
  r->Use(corsMiddleware());
  r->Use(maintenanceMiddleware());

  r->Any("/api/v12/test", handleTest, jsonRoute());
  RegisterFileRoutes(*r);
  RegisterCloudRoutes(*r);
  RegisterBroadcastRoutes(*r);
  r->Any("/api/v12/group/avatar", handleGroupAvatar, jsonRoute());
  r->Any("/api/v12/user/avatar", handleUserAvatar);
  if (gTestRoutes) {
    r->Get("/api/v12/test/panic", [](Request&) -> Response { throw std::runtime_error("test panic"); });
  }
  RegisterStatic(*r);
  return r;
}

void SetTestRoutes(bool enabled) { gTestRoutes = enabled; }

void StartServer(const std::string& addr) {
  // Read for the settings page; uploads here have no size limit.
  (void)config::GetInt("message", "transfer_max_size_mb");
  if (comm::IsShuttingDown()) return;
  StartCloudMigration();
  platform::http::ServerOptions opts;
  opts.spoolDir = comm::GetTempPath();
  Service().Serve(addr, BuildRouter(), opts, config::GetString("ssl", "cert_file"), config::GetString("ssl", "key_file"));
}

void StopServer() { Service().Stop(); }

}  // namespace storage
