/*
 * Starts and stops the whole server by calling the functions in ServerDeps one after another.
 * Start holds the lifecycle mutex and checks for a stop request between groups of steps; when it
 * finds one it returns an empty error, the same result as a completed start. Stop raises its flags
 * first, then takes the mutex and tears everything down. Addresses travel as ":port" text, built
 * from the ports read at that moment.
 */
#include "server/server.h"

#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "server/comm/comm_log.h"

namespace server {
namespace {

// Calling an empty std::function would throw, so an unset step is passed over here. The step's
// result is dropped, which is why steps whose result matters are called directly.
template <class F, class... A>
void Call(const F& fn, A&&... args) {
  if (fn) fn(std::forward<A>(args)...);
}

std::string Addr(int port) { return fmt::format(":{}", port); }

}  // namespace

bool KestrovaServer::Stopping() const {
  return stopping_.load() || (deps_.isShuttingDown && deps_.isShuttingDown());
}

BannerPorts KestrovaServer::Ports() const {
  if (deps_.readPorts) return deps_.readPorts();
  // The values are positional: Login, Kernel, Storage, Tarnwick, Repeater, Manager.
  return BannerPorts{6800, 6866, 6888, 6816, 6898, 6980};
}

comm::Error KestrovaServer::Start() {
  std::lock_guard lock(lifecycle_);
  if (Stopping()) return {};

  Call(deps_.loadConfig);
  Call(deps_.setVersion, kVersion);
  Call(deps_.applyDataDirs);
  if (deps_.ensureAllDirs) {
    if (comm::Error err = deps_.ensureAllDirs()) return comm::Errorf("failed to create directories: {}", err);
  }
  if (Stopping()) return {};

  // Every port is probed before anything listens or the database opens.
  BannerPorts p = Ports();
  std::vector<std::pair<std::string_view, int>> probes = {
      {"Manager", p.Manager}, {"Kernel", p.Kernel}, {"Storage", p.Storage}, {"Login", p.Login}};
  if (p.Tarnwick != 0) probes.emplace_back("Tarnwick", p.Tarnwick);
  if (p.Repeater != 0) probes.emplace_back("Repeater", p.Repeater);
  for (const auto& [name, port] : probes) {
    // Port 0 is left out of the check, but the module is still registered below.
    if (port != 0) Call(deps_.checkPort, Addr(port), name);
  }
  if (Stopping()) return {};

  Call(deps_.initDB);
  if (Stopping()) return {};
  Call(deps_.initStats);
  Call(deps_.initOperLog);
  Call(deps_.initIPRegion);
  Call(deps_.initUserActivity);
  Call(deps_.initWebhook);
  if (Stopping()) return {};

  // Each module's address is read from the configuration every time it is
  // asked for, so a port changed in the console applies on the next restart.
  auto addrOf = [this](int BannerPorts::*field) { return [this, field] { return Addr(Ports().*field); }; };
  // Clients are dropped before the Kernel stops. This wrapper goes to the registered module; Stop
  // calls the plain kernel.stop instead.
  auto kernelStop = [this] {
    Call(deps_.disconnectAllClients);
    Call(deps_.kernel.stop);
  };
  if (deps_.registerModule) {
    deps_.registerModule("Login", deps_.login.start, deps_.login.stop, addrOf(&BannerPorts::Login));
    deps_.registerModule("Kernel", deps_.kernel.start, kernelStop, addrOf(&BannerPorts::Kernel));
    deps_.registerModule("Storage", deps_.storage.start, deps_.storage.stop, addrOf(&BannerPorts::Storage));
    deps_.registerModule("Tarnwick", deps_.tarnwick.start, deps_.tarnwick.stop, addrOf(&BannerPorts::Tarnwick));
    deps_.registerModule("Repeater", deps_.repeater.start, deps_.repeater.stop, addrOf(&BannerPorts::Repeater));
  }
  // The callback must not run inside initManager itself: Stop locks lifecycle_, which this thread
  // already holds.
  Call(deps_.initManager, [this] { (void)Stop(); });
  if (deps_.safeGoForever && deps_.manager.start) {
    deps_.safeGoForever("Manager", [this] { deps_.manager.start(Addr(Ports().Manager)); });
  }
  Call(deps_.initKernelCallbacks);
  if (deps_.registerMaintenanceCallback && deps_.disconnectAllClients) {
    deps_.registerMaintenanceCallback(deps_.disconnectAllClients);
  }
  if (Stopping()) return {};
  for (std::string_view name : {"Kernel", "Storage", "Login"}) Call(deps_.startModule, name);
  for (std::string_view name : {"Tarnwick", "Repeater"}) Call(deps_.startModuleIfEnabled, name);

  // Lets the modules start listening and record whether they serve TLS
  // before the banner reports it.
  std::this_thread::sleep_for(deps_.settle);
  if (Stopping()) return {};
  Call(deps_.printBanner, Ports());
  return {};
}

comm::Error KestrovaServer::Stop() {
  // Raised before the lock is requested, so a Start in progress sees it at its next check and
  // gives the mutex up.
  stopping_.store(true);
  Call(deps_.shutdown);
  std::lock_guard lock(lifecycle_);

  // Network modules end first, then the background writers. The database closes last, because
  // flushStats still has a row to save.
  Call(deps_.login.stop);
  Call(deps_.storage.stop);
  Call(deps_.manager.stop);
  Call(deps_.kernel.stop);
  Call(deps_.tarnwick.stop);
  Call(deps_.repeater.stop);
  Call(deps_.stopOperLog);
  Call(deps_.stopUserActivity);
  Call(deps_.flushStats);
  Call(deps_.closeDB);

  bool done = deps_.waitForShutdown ? deps_.waitForShutdown(std::chrono::seconds(5)) : true;
  comm::LogInfo("Kestrova Server", done ? "All services stopped gracefully" : "Shutdown timeout, forcing exit");
  return {};
}

}  // namespace server
