// The Repeater module: pairs remote-desktop viewers with desktops that name
// the same ID, or connects a viewer to a host it names. The module manager
// runs StartServer with ":" + [server] repeater_port and StopServer to end it.
#pragma once

#include <string>

namespace repeater {

// Listens on the port of addr (6898 when addr is no ":port") and serves
// until StopServer. When the port cannot be bound it prints
// "[Repeater] Failed to start: <error>" on standard output and returns, and
// the module manager starts it again later. Direct mode follows
// [server] repeater_direct_allow.
void StartServer(const std::string& addr);

// Makes a running StartServer return and closes every registered session,
// waiting or paired. Direct-mode relays run on until one side ends.
void StopServer();

}  // namespace repeater
