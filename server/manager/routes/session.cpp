/*
 * Decides whether a console request needs a session and whether it has one. IsPublicRoute looks
 * the method and path up in a fixed list, while authMiddleware wraps a handler and checks the
 * token that requestToken extracts.
 */
#include <array>

#include "server/manager/messages.h"
#include "server/manager/routes/reply.h"
#include "server/manager/routes/routes.h"
#include "server/manager/utils/utils_session.h"

namespace manager {

bool IsPublicRoute(std::string_view method, std::string_view path) {
  // The backup progress stream is not among them: its events carry the
  // database task's texts, so it needs a session like every other route.
  static constexpr std::array<std::string_view, 13> kPublic = {
      "POST /api/auth/login",
      "POST /api/auth/verify",
      "POST /api/auth/logout",
      "POST /api/auth/local-check",
      "GET /api/setting/mode",
      "GET /api/avatar/user",
      "GET /api/avatar/group",
      "GET /api/audit/chat/file",
      "HEAD /api/audit/chat/file",
      "GET /api/cloud/file",
      "HEAD /api/cloud/file",
      "GET /api/cloud/export/download",
      "GET /api/database/backup_download",
  };
  for (std::string_view key : kPublic) {
    // The length test comes first and keeps key[method.size()] in range. For "GET" and
    // "/api/avatar/user" it is 3 + 1 + 16 = 20.
    if (key.size() == method.size() + 1 + path.size() && key.starts_with(method) && key[method.size()] == ' ' &&
        key.ends_with(path)) {
      return true;
    }
  }
  return false;
}

std::string requestToken(const platform::http::Request& req) {
  std::string_view h = req.Header("Authorization");
  // "Bearer abc" becomes "abc"; the prefix match is case-sensitive.
  if (h.size() > 7 && h.starts_with("Bearer ")) h.remove_prefix(7);
  return std::string(h);
}

platform::http::Handler authMiddleware(platform::http::Handler next) {
  return [next = std::move(next)](platform::http::Request& req) {
    // An empty header is refused before ValidateSession is asked, and next is not called on
    // refusal.
    if (req.Header("Authorization").empty() || !ValidateSession(requestToken(req))) {
      return ErrorReply(401, msg::kUnauthorized);
    }
    return next(req);
  };
}

}  // namespace manager
