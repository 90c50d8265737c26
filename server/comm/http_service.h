// The skeleton every HTTP service runs on (Login, Storage, the console, the
// forum): the service's own start steps, TLS when the configured certificate
// and key load as a pair, the start line, a listener that cannot be opened
// ending the process, the server handle that the stop reads, and the
// stop-pending rule: a stop that arrives while a start is still setting up
// ends that start, so a module restart never waits for a server that came up
// after its stop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/http/router.h"
#include "platform/http/server.h"
#include "server/comm/comm_error.h"
#include "server/comm/http_middleware.h"

namespace comm {

class HttpService {
 public:
  // What a start has set up: the chain to serve and the server's settings.
  struct Site {
    std::shared_ptr<const platform::http::Router> router;
    platform::http::ServerOptions opts;
    std::string certFile, keyFile;
    // Told whether TLS is used, before the start line (the Login service
    // reports it on its test route and in the start-up banner).
    std::function<void(bool tls)> onTls;
    // Runs once the start is over, whichever way it ended (a stopped
    // start, or serving ended): undoes what the set-up started.
    std::function<void()> tearDown;
  };
  using SetUp = std::function<Site()>;

  // name: the module ("Login", "Storage", "Manager"), as logged and recorded.
  HttpService(std::string name, std::chrono::milliseconds stopDeadline)
      : name_(std::move(name)), deadline_(stopDeadline) {}

  // One start: runs setUp (the service's own start steps and its chain),
  // records whether the pair loads (SetModuleSSL), listens, logs "<name>
  // Server starting on <addr> (HTTPS)" or "(HTTP)" and serves until Stop. A
  // start after the shutdown signal, or one that a Stop reached while it was
  // setting up, returns without serving; a listener that cannot be opened
  // ends the process ("<name> Server Error: ...").
  void Serve(const std::string& addr, const SetUp& setUp);
  // As Serve for a module that the module manager starts again when it
  // ends: plain HTTP, no start line, and a listener that cannot be opened is
  // returned to the caller instead of ending the process.
  Error ServeOrFail(const std::string& addr, const SetUp& setUp);
  // Shuts the running server down, letting open requests finish within the
  // deadline; ends a start that is still setting up; nothing otherwise.
  void Stop();

  // The port the running server listens on (0 when none).
  uint16_t Port() const;

  // The routes that only tests add, for the service's route table.
  TestRoutes& Tests() { return tests_; }

 private:
  // Ends a start that a Stop reached: true when it must not serve.
  bool StopPendingLocked() const;
  // Serve and ServeOrFail: plain skips TLS and the start line and returns a
  // listen failure.
  Error Run(const std::string& addr, const SetUp& setUp, bool plain);

  const std::string name_;
  const std::chrono::milliseconds deadline_;
  mutable std::mutex mu_;
  std::shared_ptr<platform::http::Server> server_;
  bool starting_ = false;
  bool stopPending_ = false;
  TestRoutes tests_;
};

}  // namespace comm
