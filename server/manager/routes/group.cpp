// The console's routes for group administration and membership: none are served yet.
#include "server/manager/routes/routes.h"

namespace manager {

void RegisterGroupRoutes(platform::http::Router&) {}

}  // namespace manager
