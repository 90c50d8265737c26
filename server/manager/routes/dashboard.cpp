// The console's routes for the dashboard, version and database status: none are served yet.
#include "server/manager/routes/routes.h"

namespace manager {

void RegisterDashboardRoutes(platform::http::Router&) {}

}  // namespace manager
