// The console's routes for user accounts, lists, export, batch creation and import: none are served yet.
#include "server/manager/routes/routes.h"

namespace manager {

void RegisterUserRoutes(platform::http::Router&) {}

}  // namespace manager
