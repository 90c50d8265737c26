#include "server/comm/http_service.h"

#include "server/comm/comm_log.h"
#include "server/comm/comm_ssl.h"
#include "server/comm/safego.h"

namespace comm {

void HttpService::Serve(const std::string& addr, std::shared_ptr<const platform::http::Router> router,
                        platform::http::ServerOptions opts, const std::string& certFile, const std::string& keyFile) {
  SSLConfig ssl = LoadSSLConfig(name_, certFile, keyFile);
  SetModuleSSL(name_, ssl.enabled);
  if (ssl.enabled) {
    opts.certFile = ssl.certFile;
    opts.keyFile = ssl.keyFile;
  }
  auto srv = std::make_shared<platform::http::Server>(std::move(router), std::move(opts));
  {
    std::lock_guard lock(mu_);
    // The stop sequence raises the shutdown signal before it stops the
    // modules: a start that comes later would serve on unstopped.
    if (IsShuttingDown()) return;
    server_ = srv;
  }
  Logf("{} Server starting on {} ({})", name_, addr, ssl.enabled ? "HTTPS" : "HTTP");
  if (auto r = srv->Listen(addr); !r) LogFatalf("{} Server Error: {}", name_, r.error());
  srv->Serve();
  std::lock_guard lock(mu_);
  if (server_ == srv) server_.reset();
}

Error HttpService::ServeOrFail(const std::string& addr, std::shared_ptr<const platform::http::Router> router,
                               platform::http::ServerOptions opts) {
  auto srv = std::make_shared<platform::http::Server>(std::move(router), std::move(opts));
  {
    std::lock_guard lock(mu_);
    if (IsShuttingDown()) return {};
    server_ = srv;
  }
  Error err;
  if (auto r = srv->Listen(addr); !r) {
    err = Error(r.error());
  } else {
    srv->Serve();
  }
  std::lock_guard lock(mu_);
  if (server_ == srv) server_.reset();
  return err;
}

void HttpService::Stop() {
  std::shared_ptr<platform::http::Server> srv;
  {
    std::lock_guard lock(mu_);
    srv = server_;
  }
  if (srv) srv->Shutdown(deadline_);
}

}  // namespace comm
