/*
 * Builds layers for an HTTP chain by handing the platform's Around, Recover and Gate lambdas that
 * own their settings, and keeps the hook for test routes behind a mutex.
 */
#include "server/comm/http_middleware.h"

#include <fmt/format.h>

#include <stdexcept>

#include "server/comm/comm_log.h"
#include "server/comm/comm_maintenance.h"
#include "server/comm/panic.h"

namespace comm {

using platform::http::Request;
using platform::http::Response;

platform::http::Middleware InFlightCounter(std::string module, LoadCounterFn inc, LoadCounterFn dec) {
  return platform::http::Around([module, inc](Request&) { inc(module); },
                                [module, dec](Request&) { dec(module); });
}

platform::http::Middleware RecoverAndRecord(RecoverOptions opts) {
  // Copied out because the handler outlives this call and opts with it.
  std::string module = opts.module;
  bool logLine = opts.logLine;
  return platform::http::Recover(
      [module, logLine](Request& req, std::exception_ptr, const std::string&) {
        // Message and stack are taken once, so the log line and the panic record agree.
        CaughtPanic p = CurrentPanic();
        if (logLine) {
          LogLine(fmt::format("!!! [{}] 请求处理崩溃 !!!\nPath: {}\nPanic: {}\nStack:\n{}", module, req.Path(), p.message,
                              p.stack));
        }
        AddPanicRecord(module, p.message, p.stack);
      },
      std::move(opts.reply));
}

platform::http::Middleware MaintenanceGate(JsonStatusWriter write) {
  return platform::http::Gate([write = std::move(write)](Request&) -> std::optional<Response> {
    // Asked on each request, so switching the mode takes effect without rebuilding the chain.
    if (!IsMaintenanceMode()) return std::nullopt;
    return write(503, Any::Map({{"message", kMaintenanceText}, {"status", "maintenance"}}));
  });
}

void TestRoutes::Set(RouteAdder add) {
  std::lock_guard lock(mu_);
  add_ = std::move(add);
}

void TestRoutes::AddTo(platform::http::Router& r) const {
  RouteAdder add;
  {
    // The adder is copied under the lock and called outside it, so an adder that calls Set on this
    // object does not deadlock.
    std::lock_guard lock(mu_);
    add = add_;
  }
  if (add) add(r);
}

void AddPanicTestRoute(platform::http::Router& r, const std::string& path) {
  r.Get(path, [](Request&) -> Response { throw std::runtime_error("test panic"); });
}

}  // namespace comm
