// The API gate: the path it judges (the router's), which routes pass
// without a session, and the session token a request carries.
#include <mutex>
#include <set>
#include <shared_mutex>

#include "server/manager/messages.h"
#include "server/manager/routes/reply.h"
#include "server/manager/routes/routes.h"
#include "server/manager/utils/utils_session.h"

namespace manager {
namespace {

// "METHOD path" of every route registered through PublicRoutes. Routes are
// registered from code only, so the set holds the same keys however often
// a router is built.
std::shared_mutex gPublicMu;
std::set<std::string, std::less<>> gPublic;

std::string Key(std::string_view method, std::string_view path) {
  std::string key(method);
  key += ' ';
  key += path;
  return key;
}

}  // namespace

PublicRoutes& PublicRoutes::Handle(std::string method, std::string_view path, platform::http::Handler h,
                                   platform::http::RouteOptions opts) {
  {
    std::unique_lock lock(gPublicMu);
    gPublic.insert(Key(method, path));
  }
  router_.Handle(std::move(method), path, std::move(h), std::move(opts));
  return *this;
}

bool IsPublicRoute(std::string_view method, std::string_view path) {
  std::shared_lock lock(gPublicMu);
  return gPublic.contains(Key(method, path));
}

platform::http::RouterOptions ConsoleRouterOptions() {
  platform::http::RouterOptions ro;
  ro.headForGet = false;  // HEAD only where a route registers it
  ro.decodePath = true;
  return ro;
}

std::optional<std::string> ConsoleRoutePath(const platform::http::Request& req) {
  return platform::http::RoutePath(req.Path(), ConsoleRouterOptions());
}

std::optional<platform::http::Response> APIAuthGate(platform::http::Request& req) {
  auto routePath = ConsoleRoutePath(req);
  // The router answers 400 to such a path and runs no route; refusing here
  // as well keeps the gate closed whatever follows it.
  if (!routePath) return platform::http::Response::Error(400, "invalid URL escape");
  const std::string& path = *routePath;
  if (!path.starts_with("/api/") || req.Method() == "OPTIONS") return std::nullopt;
  if (IsPublicRoute(req.Method(), path)) return std::nullopt;
  std::string token = requestToken(req);
  if (!token.empty() && ValidateSession(token)) return std::nullopt;
  return ErrorReply(401, msg::kUnauthorized);
}

std::string requestToken(const platform::http::Request& req) {
  std::string_view h = req.Header("Authorization");
  if (h.size() > 7 && h.starts_with("Bearer ")) h.remove_prefix(7);
  return std::string(h);
}

}  // namespace manager
