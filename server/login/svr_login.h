// The Login service: the client HTTP API on [server] login_port. The module
// manager runs StartServer as the module "Login" (":" + login_port) and
// StopServer at a module restart and at the process stop.
//
// Every request passes, in this order: the in-flight counter of "Login", the
// recover layer (a throwing handler answers 500 text/plain and leaves a panic
// record), CORS (preflights answered here), and the maintenance gate (503).
// Then the route table: POST /api/v12/test, the client API (routes/), and
// GET /temp/:filename.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"
#include "server/comm/comm_json.h"
#include "server/comm/http_middleware.h"

namespace login {

// Starts the temporary-file cleaner and the chat-jobs pool, then serves on
// addr (HTTPS when [ssl] cert_file and key_file load as a pair) until
// StopServer. A listener that cannot be opened ends the process
// ("Login Server Error: ...").
void StartServer(const std::string& addr);
// Shuts the server down letting open requests finish within 5 s; the
// ending start then stops the cleaner (removing the files marked for
// deletion) and the chat-jobs pool. A start still setting up ends without
// serving; nothing when the service does not run.
void StopServer();

// Fills every Kernel hook slot (the Kernel reaches stored data and the owner
// transfer only through them); called once, before the Kernel starts.
void InitKernelCallbacks();

// The port the running server listens on (0 when none).
uint16_t ListenPort();

// The whole request chain: middleware, the routes in order and the
// not-found answer; extra adds routes just before GET /temp/:filename.
std::shared_ptr<platform::http::Router> BuildRouter(
    const std::function<void(platform::http::Router&)>& extra = {});

// Routes that the next StartServer adds through BuildRouter's extra (tests).
void SetTestRoutes(comm::RouteAdder add);

// POST /api/v12/test: {"code":200, "action", "config": the basic configuration}.
platform::http::Response handleTest(comm::Any& body);
// GET /temp/:filename: a reply file as an attachment, removed 30 s later by
// the temporary-file cleaner.
platform::http::Response handleTempFileDownload(platform::http::Request& req);

}  // namespace login
