// The console's routes for department administration: none are served yet.
#include "server/manager/routes/routes.h"

namespace manager {

void RegisterDeptRoutes(platform::http::Router&) {}

}  // namespace manager
