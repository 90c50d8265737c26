// The serving half of an HTTP module (the console, the file service): TLS
// when the configured certificate and key load as a pair, the server handle
// that the stop function reads, the start line, and a listener that cannot
// be opened ending the process.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/http/router.h"
#include "platform/http/server.h"
#include "server/comm/comm_error.h"

namespace comm {

class HttpService {
 public:
  // name: the module ("Manager", "Storage"), as logged and recorded.
  HttpService(std::string name, std::chrono::milliseconds stopDeadline)
      : name_(std::move(name)), deadline_(stopDeadline) {}

  // Records whether the pair loads (SetModuleSSL), logs "<name> Server
  // starting on <addr> (HTTPS)" or "(HTTP)", and serves router on addr until
  // Stop. A start that comes after the shutdown signal does not serve; a
  // listener that cannot be opened ends the process ("<name> Server Error: ...").
  void Serve(const std::string& addr, std::shared_ptr<const platform::http::Router> router,
             platform::http::ServerOptions opts, const std::string& certFile, const std::string& keyFile);
  // As Serve for a module that the module manager starts again when it
  // ends: plain HTTP, no start line, and a listener that cannot be opened is
  // returned to the caller instead of ending the process.
  Error ServeOrFail(const std::string& addr, std::shared_ptr<const platform::http::Router> router,
                    platform::http::ServerOptions opts);
  // Shuts the running server down, letting open requests finish within the
  // deadline; nothing when none runs.
  void Stop();

 private:
  const std::string name_;
  const std::chrono::milliseconds deadline_;
  std::mutex mu_;
  std::shared_ptr<platform::http::Server> server_;
};

}  // namespace comm
