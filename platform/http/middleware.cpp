/*
 * Each function returns a closure that owns its callbacks or options and receives the request
 * along with next, which runs the rest of the chain. Around lets an exception travel on after its
 * cleanup, whereas Recover turns it into a response. Cors and Gate can answer by themselves, in
 * which case next is not called.
 */
#include "platform/http/middleware.h"

#include <algorithm>

namespace platform::http {

Middleware Around(std::function<void(Request&)> before, std::function<void(Request&)> after) {
  return [before = std::move(before), after = std::move(after)](Request& req, const Next& next) {
    if (before) before(req);
    // The destructor runs after() once next has returned or thrown. As the guard is created after
    // before(), an exception from before() skips after().
    struct Leave {
      const std::function<void(Request&)>& fn;
      Request& req;
      ~Leave() {
        if (!fn) return;
        try {
          fn(req);
        } catch (...) {
          // Runs during unwinding too, where a second exception would end the process.
        }
      }
    } leave{after, req};
    return next(req);
  };
}

// Needs a non-null pointer, since rethrowing a null exception_ptr is undefined. Rethrowing is how
// the stored exception's type can be examined.
std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

Middleware Recover(PanicCallback onPanic, PanicReply reply) {
  return [onPanic = std::move(onPanic), reply = std::move(reply)](Request& req, const Next& next) {
    // Declared outside the try so the text outlives the handler; the reply is built after the
    // catch has ended, and an exception thrown by reply itself goes on to the caller.
    std::string what;
    try {
      return next(req);
    } catch (...) {
      auto e = std::current_exception();
      what = ExceptionText(e);
      if (onPanic) {
        try {
          onPanic(req, e, what);
        } catch (...) {
          // A failing recorder must not turn a 500 into a dropped connection.
        }
      }
    }
    if (reply) return reply(what);
    return Response::Text(500, what);
  };
}

Middleware Cors(CorsOptions opts) {
  return [opts = std::move(opts)](Request& req, const Next& next) {
    std::string_view origin = req.Header("Origin");
    std::string allowOrigin;
    // One "*" anywhere in the list wins over exact origins listed beside it.
    bool anyOrigin = std::find(opts.allowOrigins.begin(), opts.allowOrigins.end(), "*") != opts.allowOrigins.end();
    if (anyOrigin) {
      allowOrigin = "*";
    } else if (!origin.empty()) {
      for (const auto& o : opts.allowOrigins) {
        // Sends back the request's own spelling of the origin, not the configured one, as the
        // match ignores case.
        if (EqualFold(o, origin)) allowOrigin = std::string(origin);
      }
    }
    bool preflight = req.Method() == "OPTIONS" &&
                     (opts.everyOptionsIsPreflight || !req.Header("Access-Control-Request-Method").empty());
    auto common = [&](Response& r, bool all) {
      // Vary is added even for a refused origin, because the answer still depends on the Origin
      // header and a cache must not reuse it for another.
      if (!anyOrigin) r.AddHeader("Vary", "Origin");
      if (allowOrigin.empty()) return;
      r.SetHeader("Access-Control-Allow-Origin", allowOrigin);
      if (opts.allowCredentials) r.SetHeader("Access-Control-Allow-Credentials", "true");
      if (!all) return;
      r.SetHeader("Access-Control-Allow-Methods", opts.allowMethods);
      std::string_view headers = opts.allowHeaders;
      if (headers.empty()) headers = req.Header("Access-Control-Request-Headers");
      if (!headers.empty()) r.SetHeader("Access-Control-Allow-Headers", headers);
    };
    if (preflight) {
      Response r = Response::Empty(opts.preflightStatus);
      common(r, true);
      if (opts.maxAge > 0) r.SetHeader("Access-Control-Max-Age", std::to_string(opts.maxAge));
      return r;
    }
    Response r = next(req);
    // A pass result is handed back untouched, before CORS headers could be added to it.
    if (r.IsPass()) return r;
    if (!origin.empty() || opts.headersOnEveryReply) {
      common(r, opts.headersOnEveryReply);
      if (!opts.exposeHeaders.empty() && !allowOrigin.empty()) {
        r.SetHeader("Access-Control-Expose-Headers", opts.exposeHeaders);
      }
    }
    return r;
  };
}

Middleware Gate(std::function<std::optional<Response>(Request&)> check) {
  return [check = std::move(check)](Request& req, const Next& next) {
    if (auto r = check(req)) return std::move(*r);
    return next(req);
  };
}

}  // namespace platform::http
