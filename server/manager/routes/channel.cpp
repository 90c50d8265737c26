// The console's routes for channels and their icons: none are served yet.
#include "server/manager/routes/routes.h"

namespace manager {

void RegisterChannelRoutes(platform::http::Router&) {}

}  // namespace manager
