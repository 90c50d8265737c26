// The API gate's rules: which routes pass without a session, and the
// session token a request carries.
#include <mutex>
#include <set>
#include <shared_mutex>

#include "server/manager/routes/routes.h"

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

std::string requestToken(const platform::http::Request& req) {
  std::string_view h = req.Header("Authorization");
  if (h.size() > 7 && h.starts_with("Bearer ")) h.remove_prefix(7);
  return std::string(h);
}

}  // namespace manager
