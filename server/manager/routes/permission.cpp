// The console's routes for per-user permissions: none are served yet.
#include "server/manager/routes/routes.h"

namespace manager {

void RegisterPermissionRoutes(platform::http::Router&) {}

}  // namespace manager
