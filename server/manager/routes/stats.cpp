// The console's routes for the statistics views: none are served yet.
#include "server/manager/routes/routes.h"

namespace manager {

void RegisterStatsRoutes(platform::http::Router&) {}

}  // namespace manager
