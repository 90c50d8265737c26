// The file service's reply writer: JSON through the shared encoder (map keys
// sorted, "<", ">" and "&" escaped, one newline), and its fixed error forms.
#pragma once

#include <optional>
#include <string_view>

#include "platform/http/response.h"
#include "platform/http/router.h"
#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"

namespace storage {

// Content-Type "application/json", status 200, the value.
platform::http::Response writeJSON(const comm::Any& value);
// The same with another status.
platform::http::Response writeJSONStatus(int status, const comm::Any& value);
// The download routes' name for writeJSONStatus.
platform::http::Response httpJSON(int status, const comm::Any& value);

// {"error": text} with the status: 500 for a failed operation.
platform::http::Response errorJSON(int status, std::string_view text);

// The status of a failed operation by its error's kind: on this service
// every kind is a failed operation (500); a route whose answer differs for
// a kind passes its rows.
int failureStatus(const comm::Error& err, std::initializer_list<comm::KindStatus> routeRows = {});
// {"error": the error's text} with failureStatus.
platform::http::Response writeFailure(const comm::Error& err, std::initializer_list<comm::KindStatus> routeRows = {});
// The value with writeJSON, or the failure with writeFailure.
platform::http::Response writeResult(const comm::Result<comm::Any>& r,
                                     std::initializer_list<comm::KindStatus> routeRows = {});
// 400 {"error":"参数解析失败"}: a body that does not decode.
platform::http::Response parseFailed();
// A method the route does not serve: 405 with no body.
platform::http::Response methodNotAllowed();

// The options of every route that reads a JSON body: a body over the
// server's cap reaches the handler empty (nothing more of it is read, and
// the connection ends after the answer), so the route gives its own answer
// to a body that does not decode rather than the server's plain-text 413.
platform::http::RouteOptions jsonRoute();

}  // namespace storage
