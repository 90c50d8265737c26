// The console's routes for cloud-drive administration and export: none are served yet.
#include "server/manager/routes/routes.h"

namespace manager {

void RegisterCloudAdminRoutes(platform::http::Router&) {}

}  // namespace manager
