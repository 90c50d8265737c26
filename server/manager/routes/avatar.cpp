// The console's avatar pictures of users and groups, open without a session.
#include "server/manager/routes/routes.h"
#include "server/manager/utils/utils_avatar.h"

namespace manager {
namespace {

using platform::http::Request;
using platform::http::Response;

Response handleUserAvatar(Request& req) { return LoadUserAvatar(req.Query("uid")); }

Response handleGroupAvatar(Request& req) { return LoadGroupAvatar(req.Query("gid")); }

}  // namespace

void RegisterAvatarRoutes(platform::http::Router& r) {
  // Pictures the console's pages load without a session.
  PublicRoutes(r).Get("/api/avatar/user", handleUserAvatar).Get("/api/avatar/group", handleGroupAvatar);
}

}  // namespace manager
