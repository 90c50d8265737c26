// The console's route groups. StartServer hands one router to each
// registrar, in the order of the console's route table; routes are matched
// in registration order. Each registrar adds its routes with their methods.
#pragma once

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
void RegisterCloudAdminRoutes(platform::http::Router& r);
void RegisterLogRoutes(platform::http::Router& r);
void RegisterDatabaseRoutes(platform::http::Router& r);
// Whole-process tests: every download code issued so far expires now.
void ExpireDownloadCodesForTest();
void RegisterMaintenanceRoutes(platform::http::Router& r);
void RegisterBrandingRoutes(platform::http::Router& r);
void RegisterModuleRoutes(platform::http::Router& r);

// The requests that pass the API gate without a session: "METHOD path"
// (exact path, no query).
bool IsPublicRoute(std::string_view method, std::string_view path);

// The session token of a request: the Authorization header without an exact
// "Bearer " prefix, which is removed only when the header is longer than 7
// characters ("Bearer " alone is looked up whole).
std::string requestToken(const platform::http::Request& req);

// The per-route session check: an empty Authorization header or a token that
// ValidateSession refuses answers 401 {"status":"error","message":"Unauthorized"}.
platform::http::Handler authMiddleware(platform::http::Handler next);

}  // namespace manager
