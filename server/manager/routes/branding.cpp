// The console's routes for the branding logo: none are served yet.
#include "server/manager/routes/routes.h"

namespace manager {

void RegisterBrandingRoutes(platform::http::Router&) {}

}  // namespace manager
