// Ready-made middleware: counters around the chain, exception recovery,
// CORS and gates (maintenance, sessions).
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/router.h"

namespace platform::http {

// before() runs first; after() runs when the rest of the chain has
// returned, also when it threw.
Middleware Around(std::function<void(Request&)> before, std::function<void(Request&)> after);

// The text of an exception: what(), or "unknown exception".
std::string ExceptionText(std::exception_ptr e);

// Catches an exception from the rest of the chain, hands it to onPanic
// (called inside the catch, so std::current_exception() and the stack are
// those of the failure) and answers with reply(what) — by default 500,
// "text/plain; charset=utf-8", the exception's text as the body.
using PanicCallback = std::function<void(Request&, std::exception_ptr, const std::string& what)>;
using PanicReply = std::function<Response(const std::string& what)>;
Middleware Recover(PanicCallback onPanic = {}, PanicReply reply = {});

struct CorsOptions {
  std::vector<std::string> allowOrigins{"*"};  // "*" or exact origins
  std::string allowMethods = "GET,POST,HEAD,PUT,DELETE,PATCH";
  std::string allowHeaders;  // "" echoes Access-Control-Request-Headers
  bool allowCredentials = false;
  std::string exposeHeaders;
  int maxAge = 0;  // seconds; 0 = not sent
  int preflightStatus = 204;
  // Every OPTIONS request is a preflight, with or without
  // Access-Control-Request-Method.
  bool everyOptionsIsPreflight = false;
  // Allow-Origin, -Methods and -Headers on every answer, whether or not the
  // request carried an Origin header.
  bool headersOnEveryReply = false;
};
Middleware Cors(CorsOptions opts);

// check() answers the request itself (a Response) or lets it through (nullopt).
Middleware Gate(std::function<std::optional<Response>(Request&)> check);

}  // namespace platform::http
