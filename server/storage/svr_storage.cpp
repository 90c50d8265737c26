#include "server/storage/svr_storage.h"


#include <chrono>

#include "platform/http/files.h"
#include "platform/http/middleware.h"
#include "server/comm/comm_dir.h"
#include "server/comm/comm_log.h"
#include "server/comm/http_middleware.h"
#include "server/comm/http_service.h"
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

comm::HttpService& Service() {
  static comm::HttpService service{std::string(kModule), std::chrono::seconds(3)};
  return service;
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

// Static folders are named below the base folder, like the rest of the tree.
std::string PublicFile(std::string_view name) { return comm::JoinClean(comm::GetPublicPath(), name); }

void RegisterStatic(platform::http::Router& r) {
  platform::http::StaticOptions noCache;
  noCache.extraHeaders.Set("Cache-Control", "no-cache, no-store, must-revalidate");
  // A folder without index.html lists its files: /download/ is the address
  // the console gives out for the client packages placed there.
  noCache.listing = true;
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
  r->Use(comm::InFlightCounter(std::string(kModule), stats::LoadInc, stats::LoadDec));
  r->Use(comm::RecoverAndRecord(
      {.module = std::string(kModule), .logLine = false, .reply = [](const std::string&) { return Response::Empty(500); }}));
  r->Use(corsMiddleware());
  r->Use(comm::MaintenanceGate(writeJSONStatus));

  r->Any("/api/v12/test", handleTest, jsonRoute());
  RegisterFileRoutes(*r);
  RegisterCloudRoutes(*r);
  RegisterBroadcastRoutes(*r);
  r->Any("/api/v12/group/avatar", handleGroupAvatar, jsonRoute());
  r->Any("/api/v12/user/avatar", handleUserAvatar);
  Service().Tests().AddTo(*r);
  RegisterStatic(*r);
  return r;
}

void SetTestRoutes(comm::RouteAdder add) { Service().Tests().Set(std::move(add)); }

void AddTestRoutes(platform::http::Router& r) { comm::AddPanicTestRoute(r, "/api/v12/test/panic"); }

uint16_t ListenPort() { return Service().Port(); }

void StartServer(const std::string& addr) {
  Service().Serve(addr, [] {
    // Read for the settings page; uploads here have no size limit.
    (void)config::GetInt("message", "transfer_max_size_mb");
    StartCloudMigration();
    // The client download address answers on a fresh install too, with an
    // empty listing until packages are placed in the folder.
    (void)comm::EnsureDir(PublicFile("download"));
    comm::HttpService::Site site;
    site.router = BuildRouter();
    site.opts.spoolDir = comm::GetTempPath();
    site.certFile = config::GetString("ssl", "cert_file");
    site.keyFile = config::GetString("ssl", "key_file");
    return site;
  });
}

void StopServer() { Service().Stop(); }

}  // namespace storage
