#include "server/comm/http_service.h"

#include "server/comm/comm_log.h"
#include "server/comm/comm_ssl.h"
#include "server/comm/safego.h"

namespace comm {

bool HttpService::StopPendingLocked() const {
  // The stop sequence raises the shutdown signal before it stops the
  // modules: a start that comes later would serve on unstopped.
  return stopPending_ || IsShuttingDown();
}

void HttpService::Serve(const std::string& addr, const SetUp& setUp) { (void)Run(addr, setUp, false); }

Error HttpService::ServeOrFail(const std::string& addr, const SetUp& setUp) { return Run(addr, setUp, true); }

Error HttpService::Run(const std::string& addr, const SetUp& setUp, bool plain) {
  {
    std::lock_guard lock(mu_);
    if (IsShuttingDown()) return {};
    starting_ = true;
    stopPending_ = false;
  }
  std::function<void()> tearDown;
  // Whatever way this start ends, it no longer sets up and what it started
  // is undone.
  struct Ending {
    HttpService& s;
    std::function<void()>& tearDown;
    ~Ending() {
      {
        std::lock_guard lock(s.mu_);
        s.starting_ = false;
        s.stopPending_ = false;
      }
      if (tearDown) tearDown();
    }
  } ending{*this, tearDown};

  Site site = setUp();
  tearDown = std::move(site.tearDown);
  {
    std::lock_guard lock(mu_);
    if (StopPendingLocked()) return {};
  }
  if (!plain) {
    SSLConfig ssl = LoadSSLConfig(name_, site.certFile, site.keyFile);
    SetModuleSSL(name_, ssl.enabled);
    if (site.onTls) site.onTls(ssl.enabled);
    if (ssl.enabled) {
      site.opts.certFile = ssl.certFile;
      site.opts.keyFile = ssl.keyFile;
    }
    Logf("{} Server starting on {} ({})", name_, addr, ssl.enabled ? "HTTPS" : "HTTP");
  }
  auto srv = std::make_shared<platform::http::Server>(std::move(site.router), std::move(site.opts));
  if (auto r = srv->Listen(addr); !r) {
    if (plain) return Error(r.error());
    LogFatalf("{} Server Error: {}", name_, r.error());
  }
  bool stopped = false;
  {
    std::lock_guard lock(mu_);
    stopped = StopPendingLocked();
    if (!stopped) {
      server_ = srv;
      starting_ = false;
    }
  }
  if (stopped) {
    srv->Shutdown(std::chrono::milliseconds(0));
    return {};
  }
  srv->Serve();
  std::lock_guard lock(mu_);
  if (server_ == srv) server_.reset();
  return {};
}

void HttpService::Stop() {
  std::shared_ptr<platform::http::Server> srv;
  {
    std::lock_guard lock(mu_);
    srv = server_;
    if (!srv && starting_) stopPending_ = true;
  }
  if (!srv) return;
  // A stop that has to wait for clients says so, service by service, so a
  // stop that takes seconds is not mistaken for a hang.
  srv->Shutdown(deadline_, [this](std::size_t open) {
    LogInfo(name_, fmt::format("stopping: waiting up to {:g} s for {} open connection{}", deadline_.count() / 1000.0,
                               open, open == 1 ? "" : "s"));
  });
}

uint16_t HttpService::Port() const {
  std::lock_guard lock(mu_);
  return server_ ? server_->Port() : 0;
}

}  // namespace comm
