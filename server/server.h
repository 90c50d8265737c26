// KestrovaServer: the server object that the service wrapper starts and stops.
//
// Start brings the process up in a fixed order (configuration, data folders,
// port check, database, background writers, modules, banner); Stop takes it
// down in a fixed order and waits a bounded time for supervised tasks. Every
// service it drives is reached through ServerDeps, so the entry point wires
// the real ones and tests wire fakes. A step whose function is not set is
// skipped.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "server/comm/service.h"
#include "server/version.h"

namespace server {

// A network module as the server starts and stops it.
struct ModuleOps {
  std::function<void(const std::string& addr)> start;  // blocks while serving
  std::function<void()> stop;
};

struct ServerDeps {
  // Configuration and data tree. loadConfig ends the process when the file
  // cannot be loaded.
  std::function<void()> loadConfig;
  std::function<void(std::string_view version)> setVersion;
  std::function<void()> applyDataDirs;  // [storage] chat_data_dir, cloud_data_dir
  std::function<comm::Error()> ensureAllDirs;
  // The six [server] ports with their defaults; read afresh on every call.
  std::function<BannerPorts()> readPorts;
  // Opens and closes a listener on addr; ends the process when the port is taken.
  std::function<void(const std::string& addr, std::string_view name)> checkPort;

  // Database and background writers.
  std::function<void()> initDB;
  std::function<void()> initStats;
  std::function<void()> initOperLog;
  std::function<void()> initIPRegion;
  std::function<void()> initUserActivity;
  std::function<void()> initWebhook;
  std::function<void()> stopOperLog;
  std::function<void()> stopUserActivity;
  std::function<void()> flushStats;  // saves today's statistics row
  std::function<void()> closeDB;

  // Network modules and the console.
  ModuleOps login, kernel, storage, tarnwick, repeater, manager;
  std::function<void()> disconnectAllClients;  // the Kernel's
  std::function<void()> initKernelCallbacks;   // the Login service's hooks into the Kernel
  // Readies the console just before its supervised task starts (first
  // administrator password, restart hooks); stopServer runs this server's
  // stop sequence.
  std::function<void(std::function<void()> stopServer)> initManager;

  // Supervision.
  std::function<void(std::string name, std::function<void(const std::string&)> start, std::function<void()> stop,
                     std::function<std::string()> addr)>
      registerModule;
  std::function<void(std::string_view name)> startModule;
  std::function<void(std::string_view name)> startModuleIfEnabled;
  std::function<void(std::string name, std::function<void()> body)> safeGoForever;
  std::function<void(std::function<void()> callback)> registerMaintenanceCallback;
  std::function<void()> shutdown;
  std::function<bool()> isShuttingDown;
  std::function<bool(std::chrono::milliseconds)> waitForShutdown;  // true when every task ended

  // Banner: the pause that lets modules start listening, then the print.
  std::chrono::milliseconds settle{100};
  std::function<void(const BannerPorts&)> printBanner;
};

class KestrovaServer final : public comm::ServiceRunner {
 public:
  explicit KestrovaServer(ServerDeps deps) : deps_(std::move(deps)) {}

  comm::Error Start() override;
  comm::Error Stop() override;

 private:
  bool Stopping() const;
  BannerPorts Ports() const;

  ServerDeps deps_;
  // Start holds it for its whole run and Stop takes it after raising the
  // shutdown flag, so a stop during start-up waits for the step in progress
  // and never tears down half-built state.
  std::mutex lifecycle_;
  std::atomic<bool> stopping_{false};
};

}  // namespace server
