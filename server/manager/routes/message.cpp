// The console's routes for the message statistics: none are served yet.
#include "server/manager/routes/routes.h"

namespace manager {

void RegisterMessageRoutes(platform::http::Router&) {}

}  // namespace manager
