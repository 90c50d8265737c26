#include "tarnwick/src/config/config.h"

#include <mutex>
#include <shared_mutex>

namespace tarnwick::config {
namespace {
std::shared_mutex gMu;
}

Error Set(std::string_view, std::string_view, std::string_view) {
  std::unique_lock lock(gMu);
  return Error("配置未加载");
}

}  // namespace tarnwick::config
