// The console's reply writer: every reply is a JSON object with "status"
// ("ok" or "error") and, where a route gives them, "message", "data" or
// further keys, written by comm::JsonResponse (application/json, one line).
#pragma once

#include <initializer_list>
#include <string_view>

#include "platform/http/response.h"
#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"

namespace manager {

// Any value, through comm::JsonResponse.
platform::http::Response JsonReply(int status, const comm::Any& value);
// {"status":"ok","data":data}
platform::http::Response OkData(const comm::Any& data);
// {"status":"ok","message":message}
platform::http::Response OkMessage(std::string_view message);
// {"status":"ok","message":message,"data":data}
platform::http::Response OkMessageData(std::string_view message, const comm::Any& data);
// {"status":"error","message":message}
platform::http::Response ErrorReply(int status, std::string_view message);

// The status of a failed operation by its error's kind: on the console every
// kind is a failed operation (500); a route whose answer differs for a kind
// passes its rows.
int FailureStatus(const comm::Error& err, std::initializer_list<comm::KindStatus> routeRows = {});
// ErrorReply with FailureStatus and the message prefix (the route's text,
// often none) followed by the error's text.
platform::http::Response FailureReply(const comm::Error& err, std::string_view prefix = {},
                                      std::initializer_list<comm::KindStatus> routeRows = {});

}  // namespace manager
