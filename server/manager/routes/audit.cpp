// The console's routes for message audit: none are served yet.
#include "server/manager/routes/routes.h"

namespace manager {

void RegisterAuditRoutes(platform::http::Router&) {}

}  // namespace manager
