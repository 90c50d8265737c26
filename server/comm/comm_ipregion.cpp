/*
 * Names addresses by the local-network test alone; InitIPRegion checks that the configured file
 * exists and records its path, but LookupIPRegion does not consult that state.
 */
#include "server/comm/comm_ipregion.h"

#include <sys/stat.h>

#include <mutex>
#include <shared_mutex>

#include "server/comm/comm_log.h"
#include "server/comm/netaddr.h"

namespace comm {
namespace {

std::shared_mutex gRegionMu;
std::string gRegionDB;
bool gRegionEnabled = false;  // no region database reader is built in

}  // namespace

void InitIPRegion(const std::string& path) {
  if (path.empty()) return;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    LogInfo("IPRegion", "归属地库未找到，归属地功能未启用: " + path);
    return;
  }
  {
    // Guards both fields against IsIPRegionEnabled's shared lock. The scope closes before LogInfo,
    // so logging runs without the lock.
    std::unique_lock lock(gRegionMu);
    gRegionDB = path;
    gRegionEnabled = false;
  }
  LogInfo("IPRegion", "检测到归属地库文件，但当前版本未编译归属地解析模块");
}

std::string LookupIPRegion(std::string_view address) {
  if (address.empty()) return "";
  if (IsLanIP(address)) return "局域网";
  return "";
}

bool IsIPRegionEnabled() {
  std::shared_lock lock(gRegionMu);
  return gRegionEnabled;
}

}  // namespace comm
