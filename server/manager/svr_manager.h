// The console server: the administration web server on [server]
// manager_port. It serves the embedded console application and the
// console's JSON API under "/api/", behind a recover layer and the API gate.
// The start sequence runs StartServer as the supervised task "Manager"
// (started again 3 s after it returns) and the stop sequence calls
// StopServer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/embedded.h"
#include "platform/http/router.h"
#include "server/comm/http_middleware.h"

namespace manager {

// Builds the router, serves on addr (":6980"; HTTPS when [ssl] cert_file
// and key_file load as a pair) and returns once StopServer has run. A
// listener that cannot be opened ends the process ("Manager Server Error: ...").
void StartServer(const std::string& addr);
// Shuts the running server down, letting open requests finish within 5 s.
void StopServer();

// The console application compiled into the program (the folder
// KESTROVA_WEB_DIST at build time).
const platform::http::EmbeddedTree& WebDist();
// The small fixture tree whole-process tests compare served files against.
const platform::http::EmbeddedTree& WebFixture();

// The whole request chain over a file tree: recover layer, API gate, the 21
// route groups in order, the static routes and the not-found handler. extra
// adds routes after the groups (tests).
std::shared_ptr<platform::http::Router> BuildRouter(const platform::http::EmbeddedTree& tree,
                                                    const std::function<void(platform::http::Router&)>& extra = {});

// The content type of an embedded file by its name's ending ("" when the
// ending is not in the table; the bytes then decide).
std::string_view setContentType(std::string_view path);

// The port the running server listens on (0 when none).
uint16_t ListenPort();

// Routes that the next start adds after the route groups (tests); the
// whole-process test seam adds AddTestRoutes.
void SetTestRoutes(comm::RouteAdder add);
// GET /api/test/panic throws, POST /api/test/operlog queues operation-log
// records (?count=N of them, ?target= their target name, the body their new
// value), POST /api/test/audit_clock moves the audit's clock, POST
// /api/test/expire_download_codes ends the download codes. They sit behind
// the gate like every other route.
void AddTestRoutes(platform::http::Router& r);
// Serve the fixture tree instead of the web application (tests only).
void SetWebFixture(bool enabled);

}  // namespace manager
