// The console's routes for the self-upgrade: none are served yet.
#include "server/manager/routes/routes.h"

namespace manager {

void RegisterUpgradeRoutes(platform::http::Router&) {}

}  // namespace manager
