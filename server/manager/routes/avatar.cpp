// The console's routes for user and group avatar images: none are served yet.
#include "server/manager/routes/routes.h"

namespace manager {

void RegisterAvatarRoutes(platform::http::Router&) {}

}  // namespace manager
