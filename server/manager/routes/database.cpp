// The console's routes for database backup, restore and migration: none are served yet.
#include "server/manager/routes/routes.h"

namespace manager {

void RegisterDatabaseRoutes(platform::http::Router&) {}

}  // namespace manager
