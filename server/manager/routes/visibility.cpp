// The console's routes for visibility rules: none are served yet.
#include "server/manager/routes/routes.h"

namespace manager {

void RegisterVisibilityRoutes(platform::http::Router&) {}

}  // namespace manager
