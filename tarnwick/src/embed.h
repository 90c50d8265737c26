// The forum module's entry point: Start prepares the module from what the
// host hands it and serves the forum's HTTP application until StopApp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/comm/http_middleware.h"
#include "tarnwick/src/context/ctx.h"

namespace tarnwick {

// Keeps deps as the running settings, moves an old public/forum folder,
// writes the default public files that are missing, loads the language and
// serves on ":" + port (IPv4) until StopApp. A listener that cannot be
// opened is logged ("[Tarnwick] server stopped: ...") and Start returns.
void Start(TarnwickDeps deps);
// Asks the running application to stop, waiting at most 3 s for requests
// under way; ends a start that is still setting up; nothing otherwise.
void StopApp();
// Routes that only tests add, for the next start's table.
void SetTestRoutes(comm::RouteAdder add);
// The port the running application listens on (0 when none).
uint16_t ListenPort();

// public/forum becomes public/tarnwick once, when only the old one exists.
void migratePublicDir(const std::string& baseDir);
// Writes every shipped default file that publicDir lacks; existing files
// are never touched.
void InstallDefaultFiles(const std::string& publicDir);
// The forum's pages and its admin page ask for /favicon.ico, which comes
// from the server's shared public folder (baseDir/public): a data tree
// without one gets the forum's icon (kFaviconFile of the default files)
// there. An icon already in place is never touched.
inline constexpr std::string_view kFaviconFile = "assets/img/favicon.ico";
void InstallRootFavicon(const std::string& baseDir);

}  // namespace tarnwick
