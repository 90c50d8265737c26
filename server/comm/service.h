// The system-service wrapper: one program that is both a console program and
// a systemd service.
//
// RunService either performs a service verb (install, uninstall, start, stop,
// restart, status) and returns, or runs the server: under the service manager
// when systemd started this process, otherwise in the foreground until SIGINT
// or SIGTERM. The facility over systemd is our own thin layer: it writes the
// unit file itself and drives `systemctl` without a shell.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/comm/comm_error.h"

namespace comm {

struct ServiceConfig {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::string Version;
};

// The object being run. Start returns once the server is up; Stop returns
// once it has been stopped.
class ServiceRunner {
 public:
  virtual ~ServiceRunner() = default;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
};

// What the facility calls when the service manager runs the service.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
};

// What the facility is told about the service.
struct ServiceDescription {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::string Executable;        // absolute path of the program file
  std::string WorkingDirectory;  // the folder that holds it
};

enum class ServiceStatus { Unknown = 0, Running = 1, Stopped = 2 };

// The operations the wrapper needs of the system's service manager.
class ServiceFacility {
 public:
  virtual ~ServiceFacility() = default;
  virtual Error Install() = 0;
  virtual Error Uninstall() = 0;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
  virtual Error Restart() = 0;
  virtual Result<ServiceStatus> Status() = 0;
  // Calls the handler's Start, waits until the service manager asks the
  // service to stop (SIGINT/SIGTERM), calls the handler's Stop.
  virtual Error Run() = 0;
  // False when the service manager started this process.
  virtual bool Interactive() = 0;
};

using FacilityMaker =
    std::function<Result<std::unique_ptr<ServiceFacility>>(const ServiceDescription&, ServiceHandler&)>;

// The systemd facility. The unit folder is /etc/systemd/system unless the
// environment variable KESTROVA_UNIT_DIR names another (tests).
Result<std::unique_ptr<ServiceFacility>> NewSystemdFacility(const ServiceDescription& desc, ServiceHandler& handler);

// The only entry: `args` are the program arguments after the program name, as
// typed; the first one selects the verb. Ends the process with status 1 where
// a verb or the start fails; otherwise returns.
void RunService(const ServiceConfig& config, ServiceRunner& runner, const std::vector<std::string>& args);
// The same over another facility (tests).
void RunServiceWith(const ServiceConfig& config, ServiceRunner& runner, const std::vector<std::string>& args,
                    const FacilityMaker& makeFacility);

// Runs the server in the foreground until SIGINT or SIGTERM, then stops it.
// A failing Start ends the process with status 1.
void runInteractive(const ServiceConfig& config, ServiceRunner& runner);

// Writes the program's own unit file, reloads systemd and enables the service.
Error configureLinuxAutoRestart(const ServiceConfig& config, const std::string& exePath);
inline Error configureAutoRestart(const ServiceConfig& config, const std::string& exePath) {
  return configureLinuxAutoRestart(config, exePath);
}

// The unit file text for the program at exePath.
std::string UnitFileText(const ServiceConfig& config, const std::string& exePath);

// Whether this process runs interactively: false when a line of
// /proc/self/cgroup ends in "/<name>.service", i.e. systemd started our unit.
bool IsInteractive(std::string_view name = "kestrovasvr");
// The same test over the text of a cgroup file.
bool CgroupIsInteractive(std::string_view cgroupText, std::string_view name);

}  // namespace comm
