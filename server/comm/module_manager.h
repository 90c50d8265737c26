// The module manager: keeps the network modules of the process and runs each
// under a supervising task that starts it again 3 s after it returns or
// throws, until shutdown; performs the console's hot restart of one module.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "server/comm/comm_error.h"

namespace comm {

// Blocks while the module serves on `addr` (":port"); returns once stopped.
using ModuleStartFn = std::function<void(const std::string& addr)>;
// Makes a running ModuleStartFn return.
using ModuleStopFn = std::function<void()>;
// The listening address from the current configuration, asked at each start.
using ModuleAddrFn = std::function<std::string()>;

struct ModuleTimings {
  std::chrono::nanoseconds restartDelay = std::chrono::seconds(3);
  std::chrono::nanoseconds stopWait = std::chrono::seconds(10);
  std::chrono::nanoseconds restartPause = std::chrono::milliseconds(200);
};

class ModuleManager {
 public:
  explicit ModuleManager(ModuleTimings timings = {});
  ModuleManager(const ModuleManager&) = delete;
  ModuleManager& operator=(const ModuleManager&) = delete;

  void RegisterModule(const std::string& name, ModuleStartFn startFn, ModuleStopFn stopFn, ModuleAddrFn getAddr);
  void StartModule(const std::string& name);
  void StartModuleIfEnabled(const std::string& name);
  Error RestartModule(const std::string& name);

  struct Entry;

 private:
  std::shared_ptr<Entry> Find(const std::string& name) const;
  // Starts a supervising task unless one is already running (or a restart
  // is handing over) for this entry.
  void StartIfIdle(const std::shared_ptr<Entry>& e);
  void runModule(const std::shared_ptr<Entry>& e);
  void Supervise(const std::shared_ptr<Entry>& e);

  ModuleTimings timings_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> modules_;
};

// The process's module manager and its operations.
ModuleManager& Modules();
void RegisterModule(const std::string& name, ModuleStartFn startFn, ModuleStopFn stopFn, ModuleAddrFn getAddr);
void StartModule(const std::string& name);
void StartModuleIfEnabled(const std::string& name);
Error RestartModule(const std::string& name);

}  // namespace comm
