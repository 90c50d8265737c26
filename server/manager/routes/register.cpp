// The console's routes for self-registration settings and approval: none are served yet.
#include "server/manager/routes/routes.h"

namespace manager {

void RegisterRegisterRoutes(platform::http::Router&) {}

}  // namespace manager
