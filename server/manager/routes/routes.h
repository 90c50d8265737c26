// The console's route groups. StartServer hands one router to each
// registrar, in the order of the console's route table; routes are matched
// in registration order. Each registrar adds its routes with their methods.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/router.h"

namespace manager {

void RegisterAuthRoutes(platform::http::Router& r);
void RegisterDashboardRoutes(platform::http::Router& r);
void RegisterStatsRoutes(platform::http::Router& r);
void RegisterMessageRoutes(platform::http::Router& r);
void RegisterDeptRoutes(platform::http::Router& r);
void RegisterUserRoutes(platform::http::Router& r);
void RegisterRegisterRoutes(platform::http::Router& r);
void RegisterPermissionRoutes(platform::http::Router& r);
void RegisterVisibilityRoutes(platform::http::Router& r);
void RegisterGroupRoutes(platform::http::Router& r);
void RegisterChannelRoutes(platform::http::Router& r);
void RegisterUpgradeRoutes(platform::http::Router& r);
void RegisterAvatarRoutes(platform::http::Router& r);
void RegisterSettingRoutes(platform::http::Router& r);
void RegisterAuditRoutes(platform::http::Router& r);
// The audit routes after the first five; RegisterAuditRoutes calls it.
void registerAuditChatRoutes(platform::http::Router& r);
void RegisterCloudAdminRoutes(platform::http::Router& r);
void RegisterLogRoutes(platform::http::Router& r);
void RegisterDatabaseRoutes(platform::http::Router& r);
void RegisterMaintenanceRoutes(platform::http::Router& r);
void RegisterBrandingRoutes(platform::http::Router& r);
void RegisterModuleRoutes(platform::http::Router& r);

// The console router's settings: paths percent-decoded once, HEAD only
// where a route registers it.
platform::http::RouterOptions ConsoleRouterOptions();

// The path exactly as the console router matches it: the gate, the static
// files and the not-found answer judge this one, never the raw target.
// nullopt for a path the router refuses (400).
std::optional<std::string> ConsoleRoutePath(const platform::http::Request& req);

// The API gate, the console's one session check: for paths below "/api/",
// OPTIONS and the public routes pass, and everything else needs a valid
// session token (401 {"status":"error","message":"Unauthorized"}); nullopt
// lets the request through. Routes that read their body through a
// beforeBody hook call it there too, before any byte of the body is read.
std::optional<platform::http::Response> APIAuthGate(platform::http::Request& req);

// Registers routes that pass the API gate without a session: sign-in, and
// links whose own credential is a one-time code, a signature or a ticket.
// Each route is public for its method only (HEAD only where registered) and
// its exact path (no parameters, no wildcard); Any is not for these.
//   PublicRoutes(r).Get("/api/database/backup_download", handleBackupDownload);
class PublicRoutes : public platform::http::RouteVerbs<PublicRoutes> {
 public:
  explicit PublicRoutes(platform::http::Router& r) : router_(r) {}
  PublicRoutes& Handle(std::string method, std::string_view path, platform::http::Handler h,
                       platform::http::RouteOptions opts = {});

 private:
  platform::http::Router& router_;
};

// Whether "METHOD path" (the path as the router matches it, no query) was
// registered through PublicRoutes.
bool IsPublicRoute(std::string_view method, std::string_view path);

// The session token of a request: the Authorization header without an exact
// "Bearer " prefix, which is removed only when the header is longer than 7
// characters ("Bearer " alone is looked up whole).
std::string requestToken(const platform::http::Request& req);

}  // namespace manager
