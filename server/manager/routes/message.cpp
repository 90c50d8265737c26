// The console's message statistics.
#include "server/manager/routes/reply.h"
#include "server/manager/routes/routes.h"
#include "server/manager/utils/utils_dashboard.h"

namespace manager {

// The handler captures nothing and wraps the result of GetMessageStats as "data"; it has no
// failure branch.
void RegisterMessageRoutes(platform::http::Router& r) {
  r.Get("/api/message/stats", [](platform::http::Request&) { return OkData(GetMessageStats()); });
}

}  // namespace manager
