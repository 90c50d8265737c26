// The file service: chat files by content hash with thumbnails, downloads
// with ranges, avatars, the cloud drive, bulletins and a few static folders,
// on [server] storage_port. The module manager runs StartServer as the
// module "Storage" and StopServer to end it.
//
// Clients name themselves only through ids in each request: the service
// keeps no sessions and checks no credentials, so the port belongs on the
// clients' networks only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/router.h"
#include "server/comm/http_middleware.h"

namespace storage {

// Starts the cloud-file migration, builds the router, serves on addr
// (":6888"; HTTPS when [ssl] cert_file and key_file load as a pair) and
// returns once StopServer has run. A listener that cannot be opened ends
// the process ("Storage Server Error: ...").
void StartServer(const std::string& addr);
// Shuts the running server down, letting open requests finish within 3 s;
// nothing without a running server.
void StopServer();

// The whole chain: the in-flight counter, the recover layer, CORS (OPTIONS
// answered here) and nosniff, the maintenance gate, then the routes.
std::shared_ptr<platform::http::Router> BuildRouter();

// The port the running server listens on (0 when none).
uint16_t ListenPort();

// Routes that the next start adds after the API routes (tests); the
// whole-process test seam adds AddTestRoutes.
void SetTestRoutes(comm::RouteAdder add);
// GET /api/v12/test/panic throws.
void AddTestRoutes(platform::http::Router& r);

}  // namespace storage
