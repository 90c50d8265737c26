/*
 * Builds a repeater with its session manager for one serving run and keeps both in globals under a
 * mutex, so that a stop from another thread can reach them.
 */
#include "server/repeater/svr_repeater.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "server/comm/comm_log.h"
#include "server/config/config.h"
#include "server/repeater/listener.h"

namespace repeater {
namespace {

std::mutex gMu;
std::shared_ptr<Repeater> gRepeater;
std::shared_ptr<SessionManager> gManager;

}  // namespace

void StartServer(const std::string& addr) {
  Options options;
  options.direct =
      DirectPolicy::Parse(config::GetStringDefault("server", "repeater_direct_allow", kDefaultDirectAllow));
  auto manager = NewSessionManager();
  auto rep = New(PortFromAddr(addr), manager, std::move(options));
  {
    std::lock_guard lock(gMu);
    gRepeater = rep;
    gManager = manager;
  }
  if (auto err = rep->Start()) {
    comm::WriteStdout(fmt::format("[Repeater] Failed to start: {}\n", err));
    return;
  }
  rep->Serve();
}

void StopServer() {
  std::shared_ptr<Repeater> rep;
  std::shared_ptr<SessionManager> manager;
  {
    std::lock_guard lock(gMu);
    rep = gRepeater;
    manager = gManager;
  }
  // The copies keep both objects alive, so Stop and Clean run without holding gMu. Both pointers
  // are null when nothing was started yet.
  if (rep) rep->Stop();
  if (manager) manager->Clean();
}

}  // namespace repeater
