// The real services behind KestrovaServer: configuration, data tree, port
// probe, database, writers and the modules, each wired once here so main.cpp
// stays a command-line front end and tests can wire fakes instead.
#pragma once

#include "server/server.h"

namespace server {

ServerDeps WireServices();

}  // namespace server
