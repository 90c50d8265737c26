#include "tarnwick/src/context/ctx.h"

#include <atomic>
#include <mutex>

namespace tarnwick {
namespace {

std::mutex gWriteMu;  // one writer at a time; readers never wait
std::atomic<std::shared_ptr<const TarnwickDeps>> gRunning{std::make_shared<const TarnwickDeps>()};
std::atomic<std::shared_ptr<const std::string>> gVersion{std::make_shared<const std::string>()};

}  // namespace

std::string TarnwickDeps::PublicDir() const {
  return IsEmbedded ? BaseDir + "/public/tarnwick" : BaseDir + "/public";
}

std::shared_ptr<const TarnwickDeps> Running() { return gRunning.load(); }

void SetRunning(std::shared_ptr<const TarnwickDeps> deps) {
  std::lock_guard lock(gWriteMu);
  gRunning.store(std::move(deps));
}

void UpdateRunning(const std::function<void(TarnwickDeps&)>& fn) {
  std::lock_guard lock(gWriteMu);
  auto next = std::make_shared<TarnwickDeps>(*gRunning.load());
  fn(*next);
  gRunning.store(std::move(next));
}

std::string Version() { return *gVersion.load(); }
void SetVersion(std::string v) { gVersion.store(std::make_shared<const std::string>(std::move(v))); }

}  // namespace tarnwick
