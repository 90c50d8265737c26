#include "server/manager/svr_manager.h"


#include <atomic>
#include <chrono>
#include <optional>

#include "platform/http/embedded.h"
#include "platform/http/middleware.h"
#include "platform/http/server.h"
#include "server/comm/comm_dir.h"
#include "server/comm/comm_log.h"
#include "server/comm/comm_textfmt.h"
#include "server/comm/http_middleware.h"
#include "server/comm/http_service.h"
#include "server/config/config.h"
#include "server/manager/messages.h"
#include "server/manager/routes/reply.h"
#include "server/manager/routes/routes.h"
#include "server/manager/utils/utils_audit.h"
#include "server/manager/utils/utils_operlog.h"
#include "server/manager/utils/utils_tickets.h"

namespace manager {
namespace {

using platform::http::EmbeddedTree;
using platform::http::Request;
using platform::http::Response;

constexpr std::string_view kModule = "Manager";
// Clients compare these bytes: no trailing newline.
constexpr std::string_view kNotFoundBody = R"({"status":"error","message":"API endpoint not found"})";

std::atomic<bool> gWebFixture{false};

comm::HttpService& Service() {
  static comm::HttpService service{std::string(kModule), std::chrono::seconds(5)};
  return service;
}

// The application build names every file below assets/ by a hash of its
// contents, so a browser may keep those for good.
constexpr std::string_view kHashedFolder = "assets/";

// The embedded file at path (no leading "/") in the form the browser
// accepts best, with its cache rule; nullopt when the tree has none.
std::optional<Response> EmbeddedFile(const Request& req, const EmbeddedTree& tree, std::string_view path) {
  const platform::http::EmbeddedEntry* entry = tree.Entry(path);
  if (!entry) return std::nullopt;
  platform::http::EmbeddedServeOptions o;
  o.immutable = path.starts_with(kHashedFolder);
  o.contentType = setContentType(path);
  return platform::http::ServeEmbedded(req, tree, *entry, o);
}

// Paths below a prefix of the embedded tree: the path without its leading
// "/" names the file.
platform::http::Handler ServeStaticFromFS(const EmbeddedTree& tree, std::string_view prefix) {
  return [&tree, prefix](Request& req) -> Response {
    std::string path = ConsoleRoutePath(req).value_or("");
    if (!path.starts_with(prefix)) return Response::Pass();  // "/assets" without its slash
    if (auto r = EmbeddedFile(req, tree, std::string_view(path).substr(1))) return std::move(*r);
    return Response::Error(404, msg::kFileNotFound);
  };
}

platform::http::Handler ServeRootFile(const EmbeddedTree& tree, std::string_view name) {
  return [&tree, name](Request& req) -> Response {
    if (auto r = EmbeddedFile(req, tree, name)) return std::move(*r);
    return Response::Error(404, msg::kFileNotFound);
  };
}

// API paths get the fixed JSON answer; any other path names a file of the
// application or is one of its client-side routes, which index.html serves.
platform::http::Handler NotFoundHandler(const EmbeddedTree& tree) {
  return [&tree](Request& req) -> Response {
    auto routePath = ConsoleRoutePath(req);
    if (!routePath) return Response::Error(400, "invalid URL escape");
    const std::string& path = *routePath;
    if (path.starts_with("/api/")) return Response::Json(std::string(kNotFoundBody), 404);
    if (path != "/") {
      if (auto r = EmbeddedFile(req, tree, std::string_view(path).substr(1))) return std::move(*r);
    }
    auto index = EmbeddedFile(req, tree, "index.html");
    if (!index) {
      comm::LogLine("ERROR: Cannot read index.html: open index.html: file does not exist");
      return Response::Error(500, msg::kIndexNotFound);
    }
    return std::move(*index);
  };
}

}  // namespace

std::string_view setContentType(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".js", "application/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".html", "text/html; charset=utf-8"},
  };
  for (const auto& [ending, type] : kTypes) {
    if (path.ends_with(ending)) return type;
  }
  return {};
}

std::shared_ptr<platform::http::Router> BuildRouter(const EmbeddedTree& tree,
                                                    const std::function<void(platform::http::Router&)>& extra) {
  auto r = std::make_shared<platform::http::Router>(ConsoleRouterOptions());
  r->Use(comm::RecoverAndRecord({.module = std::string(kModule), .reply = [](const std::string&) {
                                    return Response::Error(500, msg::kInternalServerError);
                                  }}));
  r->Use(platform::http::Gate(APIAuthGate));

  RegisterAuthRoutes(*r);
  RegisterDashboardRoutes(*r);
  RegisterStatsRoutes(*r);
  RegisterMessageRoutes(*r);
  RegisterDeptRoutes(*r);
  RegisterUserRoutes(*r);
  RegisterRegisterRoutes(*r);
  RegisterPermissionRoutes(*r);
  RegisterVisibilityRoutes(*r);
  RegisterGroupRoutes(*r);
  RegisterChannelRoutes(*r);
  RegisterUpgradeRoutes(*r);
  RegisterAvatarRoutes(*r);
  RegisterSettingRoutes(*r);
  RegisterAuditRoutes(*r);
  RegisterCloudAdminRoutes(*r);
  RegisterLogRoutes(*r);
  RegisterDatabaseRoutes(*r);
  RegisterMaintenanceRoutes(*r);
  RegisterBrandingRoutes(*r);
  RegisterModuleRoutes(*r);
  if (extra) extra(*r);

  r->Any("/assets/*", ServeStaticFromFS(tree, "/assets/"));
  r->Any("/res/*", ServeStaticFromFS(tree, "/res/"));
  // Uploaded pictures (logo, channel icons, avatars): no folder listings,
  // and active content only as a download.
  platform::http::StaticOptions pub;
  pub.index = false;
  pub.attachActive = true;
  r->Static("/public", comm::GetPublicPath(), pub);
  for (std::string_view name : {"favicon.ico", "favicon.svg", "manifest.json", "robots.txt"}) {
    r->Any("/" + std::string(name), ServeRootFile(tree, name));
  }
  r->NotFound(NotFoundHandler(tree));
  r->MethodNotAllowed([](Request&) { return Response::Empty(405); });
  return r;
}

void SetTestRoutes(comm::RouteAdder add) { Service().Tests().Set(std::move(add)); }

void AddTestRoutes(platform::http::Router& r) {
  comm::AddPanicTestRoute(r, "/api/test/panic");
  // ?count=N queues N records at once; ?target= names their target.
  r.Post("/api/test/operlog", [](Request& req) {
    int64_t count = comm::Atoi(req.Query("count")).value_or(1);
    std::string target = req.HasQuery("target") ? std::string(req.Query("target")) : "test";
    for (int64_t i = 0; i < count; ++i) LogManagerOper(2, 207, 1, target, "", std::string(req.Body()));
    return OkMessage("queued");
  });
  // Moves the clock of the audit's view records, links and export tickets.
  r.Post("/api/test/audit_clock", [](Request& req) {
    ShiftAuditClockForTest(std::chrono::seconds(comm::Atoi(req.Query("seconds")).value_or(0)));
    return OkMessage("shifted");
  });
  r.Post("/api/test/expire_download_codes", [](Request&) {
    DownloadCodes().ExpireAll();
    return OkMessage("expired");
  });
}

uint16_t ListenPort() { return Service().Port(); }

void StartServer(const std::string& addr) {
  Service().Serve(addr, [] {
    comm::HttpService::Site site;
    site.router = BuildRouter(gWebFixture ? WebFixture() : WebDist(), [](platform::http::Router& r) { Service().Tests().AddTo(r); });
    site.opts.spoolDir = comm::GetTempPath();
    site.certFile = config::GetString("ssl", "cert_file");
    site.keyFile = config::GetString("ssl", "key_file");
    return site;
  });
}

void SetWebFixture(bool enabled) { gWebFixture = enabled; }

void StopServer() { Service().Stop(); }

}  // namespace manager
