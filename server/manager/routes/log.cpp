// The console's routes for the login and operation logs: none are served yet.
#include "server/manager/routes/routes.h"

namespace manager {

void RegisterLogRoutes(platform::http::Router&) {}

}  // namespace manager
