// The console's switches over the running server: maintenance mode, a
// restart of the whole process, and (through the module registry) the hot
// restart of one module.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/comm/comm_error.h"

namespace manager {

struct MaintenanceStatus {
  bool Enabled = false;
  int64_t Since = 0;  // Unix second of the last switch-on; 0 while off
};

MaintenanceStatus GetMaintenanceStatus();
// Switch maintenance mode on (again: since restarts and every Kernel client
// is dropped once more) or off, and read the state back.
MaintenanceStatus EnableMaintenance();
MaintenanceStatus DisableMaintenance();
// The administrator password, as the maintenance switch asks for it.
bool VerifyAdminPassword(std::string_view password);

// The module names a hot restart accepts (exact case): Login, Kernel,
// Storage, Tarnwick, Repeater. The console itself is not among them.
bool IsRestartableModule(std::string_view name);

// Restarts the whole server: logs "Preparing to restart server..." to
// manager.log, finds the program's executable and starts the restart task,
// returning at once; the only error is an executable that cannot be found
// (then nothing starts). The task waits 500 ms; under the service manager it
// writes a private script that asks the manager to restart the service and
// runs it with bash; otherwise it runs the server's stop sequence (logs
// drained, database closed) and replaces the process image with a new start
// of the same program, arguments and environment, keeping the process id.
comm::Error RestartServer();
// Writes and starts the restart script (the managed case).
void restartUnixService();
// The four lines of the restart script for a service name.
std::string RestartScriptText(std::string_view service);

// What the restart needs of the process, set at start-up.
struct RestartHooks {
  // The server's stop sequence, run before the process image is replaced.
  std::function<void()> stopServer;
  // Whether the service manager runs this process; default: the cgroup test.
  std::function<bool()> managedRun;
};
void SetRestartHooks(RestartHooks hooks);

}  // namespace manager
