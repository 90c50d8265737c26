#include "tarnwick/src/embed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/http/embedded.h"
#include "server/comm/comm_log.h"
#include "server/comm/http_service.h"
#include "tarnwick/src/dao/dao_tarnwick.h"
#include "tarnwick/src/routes/routes.h"
#include "tarnwick/src/utils/utils_i18n.h"
#include "tarnwick/src/utils/utils_page.h"

namespace tarnwick {

// The shipped default public files (assets/tarnwick), compiled in, and the
// ones made at build time (htmx, the dark theme's templates).
const platform::http::EmbeddedTree& DefaultPublicFiles();
const platform::http::EmbeddedTree& GeneratedPublicFiles();
// The admin application as built by npm (tarnwick/admin/dist), compiled in.
const platform::http::EmbeddedTree& AdminFiles();

namespace {

namespace fs = std::filesystem;

comm::HttpService& Service() {
  static comm::HttpService service{"Tarnwick", std::chrono::seconds(3)};
  return service;
}

// Bodies of every route are read into memory up to this size.
constexpr uint64_t kBodyLimit = 8ull * 1024 * 1024;

bool writeNew(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done != bytes.size()) {
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

// Writes root/rel unless it exists, making the folders below root on the way.
void installMissing(const std::string& root, std::string_view rel, std::string_view bytes) {
  const fs::path target = fs::path(root) / std::string(rel);
  std::error_code ec;
  if (fs::exists(target, ec)) return;
  fs::create_directories(target.parent_path(), ec);
  for (fs::path p = target.parent_path(); !ec && p.string().size() > root.size(); p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
  }
  if (!writeNew(target.string(), bytes)) comm::Logf("[Tarnwick] failed to write default file {}", target.string());
}

}  // namespace

void migratePublicDir(const std::string& baseDir) {
  const fs::path from = fs::path(baseDir) / "public" / "forum";
  const fs::path to = fs::path(baseDir) / "public" / "tarnwick";
  std::error_code ec;
  if (!fs::exists(from, ec) || fs::exists(to, ec)) return;
  fs::rename(from, to, ec);
  if (ec) {
    comm::Logf("[Tarnwick] migrate public/forum -> public/tarnwick failed: rename {} {}: {}", from.string(), to.string(),
               ec.message());
    return;
  }
  comm::Logf("[Tarnwick] migrated public/forum -> public/tarnwick");
}

void InstallDefaultFiles(const std::string& publicDir) {
  for (const platform::http::EmbeddedTree* tree : {&DefaultPublicFiles(), &GeneratedPublicFiles()}) {
    for (const auto& e : *tree) {
      if (auto bytes = tree->Find(e.path)) installMissing(publicDir, e.path, *bytes);
    }
  }
}

void InstallRootFavicon(const std::string& baseDir) {
  if (auto bytes = DefaultPublicFiles().Find(kFaviconFile)) installMissing(baseDir + "/public", "favicon.ico", *bytes);
}

void Start(TarnwickDeps deps) {
  // IPv4 only, on every local address.
  const std::string addr = "0.0.0.0:" + std::to_string(deps.Cfg.Port);
  // The start steps run inside the service's set-up, so a stop that comes
  // while they run ends this start.
  auto err = Service().ServeOrFail(addr, [&deps] {
    SetVersion("2.0.0");
    auto running = std::make_shared<const TarnwickDeps>(std::move(deps));
    SetRunning(running);
    dao::SetDB(running->DB);
    migratePublicDir(running->BaseDir);
    const std::string publicDir = running->PublicDir();
    InstallDefaultFiles(publicDir);
    InstallRootFavicon(running->BaseDir);
    utils::LoadLang(publicDir, running->Cfg.Lang.empty() ? "zh-CN" : running->Cfg.Lang);
    utils::InitTemplateFuncs();

    comm::HttpService::Site site;
    auto router = routes::BuildRouter(AdminFiles());
    Service().Tests().AddTo(*router);
    site.router = std::move(router);
    site.opts.headerLimit = 4096;
    site.opts.bodyLimit = kBodyLimit;
    site.opts.readTimeout = std::chrono::minutes(30);
    site.opts.writeTimeout = std::chrono::minutes(30);
    site.opts.headerTimeout = std::chrono::minutes(30);
    site.opts.idleTimeout = std::chrono::seconds(60);
    return site;
  });
  if (err) comm::Logf("[Tarnwick] server stopped: {}", err.Text());
}

void SetTestRoutes(comm::RouteAdder add) { Service().Tests().Set(std::move(add)); }

uint16_t ListenPort() { return Service().Port(); }

void StopApp() { Service().Stop(); }

}  // namespace tarnwick
