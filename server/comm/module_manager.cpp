#include "server/comm/module_manager.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/comm/comm_log.h"
#include "server/comm/panic.h"
#include "server/comm/safego.h"

namespace comm {
namespace {

// A signal that is raised once and then stays raised.
class OneShot {
 public:
  void Set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool IsSet() {
    std::lock_guard lock(mu_);
    return set_;
  }
  bool WaitFor(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

bool AddrDisabled(const std::string& addr) { return addr.empty() || addr == ":0"; }

}  // namespace

struct ModuleManager::Entry {
  std::string name;
  ModuleStartFn startFn;
  ModuleStopFn stopFn;
  ModuleAddrFn getAddr;

  std::mutex mu;
  bool restarting = false;           // a hot restart waits for the current run to end
  std::shared_ptr<OneShot> doneCh;   // closed by the supervisor that hands over to a restart
  int running = 0;                   // supervising tasks alive for this entry (0 or 1)

  // Under mu: when a restart is pending, this supervisor ends and hands over.
  bool HandOverLocked() {
    if (!restarting || !doneCh || doneCh->IsSet()) return false;
    --running;
    doneCh->Set();
    return true;
  }
};

ModuleManager::ModuleManager(ModuleTimings timings) : timings_(timings) {}

std::shared_ptr<ModuleManager::Entry> ModuleManager::Find(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = modules_.find(name);
  return it == modules_.end() ? nullptr : it->second;
}

void ModuleManager::RegisterModule(const std::string& name, ModuleStartFn startFn, ModuleStopFn stopFn,
                                   ModuleAddrFn getAddr) {
  auto e = std::make_shared<Entry>();
  e->name = name;
  e->startFn = std::move(startFn);
  e->stopFn = std::move(stopFn);
  e->getAddr = std::move(getAddr);
  std::unique_lock lock(mu_);
  modules_[name] = std::move(e);
}

void ModuleManager::StartModule(const std::string& name) {
  auto e = Find(name);
  if (!e) {
    Logf("[ModuleManager] 警告：模块未注册: {}", name);
    return;
  }
  StartIfIdle(e);
}

void ModuleManager::StartModuleIfEnabled(const std::string& name) {
  auto e = Find(name);
  if (!e || AddrDisabled(e->getAddr())) return;
  StartIfIdle(e);
}

// A second supervisor for the same module would only fight the first over
// its port, so a module that is running (or being restarted) is left alone.
void ModuleManager::StartIfIdle(const std::shared_ptr<Entry>& e) {
  std::lock_guard lock(e->mu);
  if (e->running > 0 || e->restarting) return;
  runModule(e);
}

// Under e->mu.
void ModuleManager::runModule(const std::shared_ptr<Entry>& e) {
  ++e->running;
  if (!StartCountedTask([this, e] { Supervise(e); })) --e->running;
}

void ModuleManager::Supervise(const std::shared_ptr<Entry>& e) {
  const std::string& name = e->name;
  auto restartPending = [&e] {
    std::lock_guard lock(e->mu);
    return e->restarting;
  };
  for (;;) {
    if (IsShuttingDown()) break;
    UpdateModuleStartTime(name);
    try {
      e->startFn(e->getAddr());
    } catch (...) {
      CaughtPanic p = CurrentPanic();
      Logf("!!! [{}] 模块崩溃 !!!\nPanic: {}\nStack:\n{}", name, p.message, p.stack);
      AddPanicRecord(name, p.message, p.stack);
    }
    {
      std::lock_guard lock(e->mu);
      if (e->HandOverLocked()) return;
    }
    if (IsShuttingDown()) break;
    Logf("[{}] 将在 3 秒后自动重启...", name);
    if (WaitOrShutdown(timings_.restartDelay, restartPending)) {
      // A restart requested during the wait takes over at once.
      std::lock_guard lock(e->mu);
      if (e->HandOverLocked()) return;
      if (IsShuttingDown()) break;
    }
    Logf("[{}] 自动重启中...", name);
  }
  std::lock_guard lock(e->mu);
  if (!e->HandOverLocked()) --e->running;
}

Error ModuleManager::RestartModule(const std::string& name) {
  auto e = Find(name);
  if (!e) return Errorf("模块未注册: {}", name);
  std::string addr = e->getAddr();
  if (AddrDisabled(addr)) return Errorf("模块 {} 端口未配置（为 0），无法重启", name);

  auto done = std::make_shared<OneShot>();
  bool idle = false;
  {
    std::lock_guard lock(e->mu);
    if (e->restarting) return Errorf("模块 {} 正在重启中，请稍后再试", name);
    e->restarting = true;
    e->doneCh = done;
    idle = e->running == 0;
  }
  auto abandon = [&e] {
    std::lock_guard lock(e->mu);
    e->restarting = false;
  };
  WakeWaiters();  // a supervisor in its restart wait hands over at once
  Logf("[ModuleManager] 开始热重启模块: {}（新地址: {}）", name, addr);

  // A module that was never started (or whose supervisor has ended) has
  // nothing to stop and nothing to wait for.
  if (!idle) {
    try {
      e->stopFn();
    } catch (...) {
      abandon();
      throw;
    }
    if (!done->WaitFor(timings_.stopWait)) {
      std::lock_guard lock(e->mu);
      // The hand-over may have landed just as the wait ran out.
      if (!done->IsSet()) {
        e->restarting = false;
        return Errorf("等待模块 {} 停止超时（超过 10 秒）", name);
      }
    }
  }
  Logf("[ModuleManager] 模块 {} 已完全停止", name);
  std::this_thread::sleep_for(timings_.restartPause);
  {
    // restarting stays set until the new supervisor exists, so that neither
    // a second restart nor StartModule can slip in between.
    std::lock_guard lock(e->mu);
    e->restarting = false;
    runModule(e);
  }
  Logf("[ModuleManager] 模块 {} 热重启完成，监听: {}", name, e->getAddr());
  return {};
}

ModuleManager& Modules() {
  static auto* m = new ModuleManager();  // lives until the process ends; supervisors refer to it
  return *m;
}

void RegisterModule(const std::string& name, ModuleStartFn startFn, ModuleStopFn stopFn, ModuleAddrFn getAddr) {
  Modules().RegisterModule(name, std::move(startFn), std::move(stopFn), std::move(getAddr));
}
void StartModule(const std::string& name) { Modules().StartModule(name); }
void StartModuleIfEnabled(const std::string& name) { Modules().StartModuleIfEnabled(name); }
Error RestartModule(const std::string& name) { return Modules().RestartModule(name); }

}  // namespace comm
