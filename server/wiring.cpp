#include "server/wiring.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "server/comm/comm_dir.h"
#include "server/comm/comm_ipregion.h"
#include "server/comm/comm_log.h"
#include "server/comm/comm_maintenance.h"
#include "server/comm/comm_ssl.h"
#include "server/comm/comm_util.h"
#include "server/comm/comm_version.h"
#include "server/comm/module_manager.h"
#include "server/comm/msgcrypt.h"
#include "server/comm/netaddr.h"
#include "server/comm/panic.h"
#include "server/comm/safego.h"
#include "server/config/config.h"
#include "server/db/dao_activity.h"
#include "server/db/dao_operlog.h"
#include "server/db/db_init.h"
#include "server/db/dao_user.h"
#include "server/kernel/kernel_push.h"
#include "server/kernel/online_stats.h"
#include "server/kernel/svr_kernel.h"
#include "server/login/svr_login.h"
#include "server/manager/svr_manager.h"
#include "server/manager/utils/utils_account.h"
#include "server/manager/utils/utils_dashboard.h"
#include "server/manager/utils/utils_maintenance.h"
#include "server/manager/utils/utils_values.h"
#include "server/repeater/svr_repeater.h"
#include "server/storage/svr_storage.h"
#include "server/tarnwick/tarnwick_adapter.h"
#include "server/stats/stats.h"
#include "server/webhook/webhook.h"

namespace server {
namespace {

constexpr const char* kConfigPath = "config/kestrovasvr.ini";

// Modules this build does not carry yet are left out of the module table, with
// one log line each, so the rest of the server still starts.
std::mutex gSkippedMu;
std::set<std::string, std::less<>> gSkipped;

bool Skipped(std::string_view name) {
  std::lock_guard lock(gSkippedMu);
  return gSkipped.contains(name);
}

// Whole-process tests switch on test-only behaviour through
// KESTROVA_TEST_SEAMS: "routes" adds the services' test routes, "managed"
// makes a server restart take the service manager's path, "webfixture"
// serves the small fixture tree in place of the console's web application,
// "forumseo" starts the forum in search-engine mode.
bool TestSeam(std::string_view seam) {
  const char* env = std::getenv("KESTROVA_TEST_SEAMS");
  return env && std::string_view(env).find(seam) != std::string_view::npos;
}

}  // namespace

ServerDeps WireServices() {
  ServerDeps d;

  d.loadConfig = [] {
    config::Load(kConfigPath);
    comm::SetMessageContentSecret(config::GetString("message", "content_secret"));
    comm::SetTrustedProxies(config::GetString("network", "trusted_proxies"));
  };
  d.setVersion = [](std::string_view v) { comm::SetVersion(std::string(v)); };
  d.applyDataDirs = [] {
    comm::SetChatDataDir(config::GetString("storage", "chat_data_dir"));
    comm::SetCloudDataDir(config::GetString("storage", "cloud_data_dir"));
  };
  d.ensureAllDirs = [] {
    comm::Error err = comm::EnsureAllDirs();
    // The handler fixes the crash folder's path when installed, so only once it exists.
    if (!err) comm::InstallFatalSignalHandler();
    return err;
  };
  d.readPorts = [] {
    return BannerPorts{static_cast<int>(config::LoginPort()),    static_cast<int>(config::KernelPort()),
                       static_cast<int>(config::StoragePort()),  static_cast<int>(config::TarnwickPort()),
                       static_cast<int>(config::RepeaterPort()), static_cast<int>(config::ManagerPort())};
  };
  d.checkPort = [](const std::string& addr, std::string_view name) { comm::CheckPortAvailability(addr, name); };

  d.initDB = [] { db::InitDB(); };
  // The statistics; the online-user trackers read a user's name and (office
  // mode) first department when no full login handed them over.
  d.initStats = [] {
    kernel::RegisterUserInfoLoader([](uint32_t uid, bool withDept) -> std::optional<kernel::UserDisplayInfo> {
      auto name = db::GetUserName(uid);
      if (!name) return std::nullopt;
      kernel::UserDisplayInfo info{*name, 0, {}};
      if (withDept) {
        db::UserDeptInfo dept = db::GetUserDeptInfo(uid);
        info.deptID = dept.did;
        info.deptName = dept.name;
      }
      return info;
    });
    stats::Init();
  };
  d.initOperLog = [] { db::InitOperLog(); };
  d.initIPRegion = [] { comm::InitIPRegion(config::LogIPRegionDB()); };
  d.initUserActivity = [] { db::InitUserActivity(kernel::OnlineUserUIDs); };
  d.initWebhook = [] { webhook::Init(); };
  d.stopOperLog = [] { db::StopOperLog(); };
  d.stopUserActivity = [] { db::StopUserActivity(); };
  d.flushStats = [] { stats::Flush(); };
  d.closeDB = [] { db::CloseDB(); };

  // Module stop disconnects every client first (the server adds that step);
  // a process stop only closes the listener.
  d.kernel = {kernel::StartServer, kernel::StopServer};
  d.login = {login::StartServer, login::StopServer};
  // Every hook slot is filled before the Kernel starts.
  d.initKernelCallbacks = login::InitKernelCallbacks;
  d.disconnectAllClients = kernel::DisconnectAllClients;
  d.repeater = {repeater::StartServer, repeater::StopServer};
  // The forum reads its own port again at every start.
  d.tarnwick = {[](const std::string&) { tarnwick::InitTarnwick(TestSeam("forumseo")); }, tarnwick::StopServer};
  d.storage = {storage::StartServer, storage::StopServer};
  storage::SetTestRoutes(TestSeam("routes") ? storage::AddTestRoutes : comm::RouteAdder());
  d.manager = {manager::StartServer, manager::StopServer};
  d.initManager = [](std::function<void()> stopServer) {
    manager::EnsureInitialAdminPassword();
    (void)manager::Values();
    manager::StartDashboardSampler();
    manager::RestartHooks hooks{std::move(stopServer), {}};
    if (TestSeam("managed")) hooks.managedRun = [] { return true; };
    manager::SetTestRoutes(TestSeam("routes") ? manager::AddTestRoutes : comm::RouteAdder());
    manager::SetWebFixture(TestSeam("webfixture"));
    manager::SetRestartHooks(std::move(hooks));
  };

  d.registerModule = [](std::string name, std::function<void(const std::string&)> start, std::function<void()> stop,
                        std::function<std::string()> addr) {
    if (!start) {
      comm::Logf("[Server] module {} is not part of this build, skipped", name);
      std::lock_guard lock(gSkippedMu);
      gSkipped.insert(name);
      return;
    }
    comm::RegisterModule(name, std::move(start), std::move(stop), std::move(addr));
  };
  d.startModule = [](std::string_view name) {
    if (!Skipped(name)) comm::StartModule(std::string(name));
  };
  d.startModuleIfEnabled = [](std::string_view name) {
    if (!Skipped(name)) comm::StartModuleIfEnabled(std::string(name));
  };
  d.safeGoForever = [](std::string name, std::function<void()> body) { comm::SafeGoForever(std::move(name), std::move(body)); };
  d.registerMaintenanceCallback = [](std::function<void()> cb) { comm::RegisterMaintenanceCallback(std::move(cb)); };
  d.shutdown = [] { comm::Shutdown(); };
  d.isShuttingDown = [] { return comm::IsShuttingDown(); };
  d.waitForShutdown = [](std::chrono::milliseconds t) { return comm::WaitForShutdown(t); };

  d.printBanner = [](const BannerPorts& ports) {
    printStartupBanner(kVersion, ports, {comm::GetModuleSSL, comm::GetLocalIPs});
  };
  return d;
}

}  // namespace server
