// The request layers every HTTP service shares: the in-flight counter of a
// module, recover-and-record, the maintenance gate and the routes only tests
// add. Each service stacks the ones it needs in its own order and hands in
// its own reply writer where an answer is written.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/http/middleware.h"
#include "platform/http/router.h"
#include "server/comm/comm_json.h"

namespace comm {

// What clients show while the maintenance mode is on.
inline constexpr std::string_view kMaintenanceText = "Kestrova Server under maintenance. Please try again later.";

// The module's in-flight counter: inc before the rest of the chain, dec once
// it has returned, also when it threw. The counters belong to the statistics,
// which hand their two functions in.
using LoadCounterFn = void (*)(std::string_view module);
platform::http::Middleware InFlightCounter(std::string module, LoadCounterFn inc, LoadCounterFn dec);

struct RecoverOptions {
  std::string module;  // the panic record's module, and the log line's
  // Log "!!! [<module>] 请求处理崩溃 !!!" with the path, the panic value and
  // the stack before recording.
  bool logLine = true;
  // The answer to the failed request; unset: 500 text/plain with the panic
  // value's text.
  platform::http::PanicReply reply = {};
};
// Catches what escapes the rest of the chain, logs it (when asked), records
// it with AddPanicRecord and answers with the module's reply.
platform::http::Middleware RecoverAndRecord(RecoverOptions opts);

// While the maintenance mode is on, every request is answered 503 with
// {"message": kMaintenanceText, "status": "maintenance"} written by the
// service's writer; otherwise the chain goes on.
using JsonStatusWriter = std::function<platform::http::Response(int status, const Any& value)>;
platform::http::Middleware MaintenanceGate(JsonStatusWriter write);

// Routes that only tests add, kept per service until its next start reads
// them. Whole-process tests switch them on through the test seam; unit tests
// set their own.
using RouteAdder = std::function<void(platform::http::Router&)>;
class TestRoutes {
 public:
  void Set(RouteAdder add);
  // Adds the routes set last, if any.
  void AddTo(platform::http::Router& r) const;

 private:
  mutable std::mutex mu_;
  RouteAdder add_;
};

// GET path that throws "test panic": the recover layer's test route.
void AddPanicTestRoute(platform::http::Router& r, const std::string& path);

}  // namespace comm
