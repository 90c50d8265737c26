// The file service's reply writer: JSON through the shared encoder (map keys
// sorted, "<", ">" and "&" escaped, one newline), and its fixed error forms.
#pragma once

#include <optional>
#include <string_view>

#include "platform/http/response.h"
#include "platform/http/router.h"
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
// 400 {"error":"参数解析失败"}: a body that does not decode.
platform::http::Response parseFailed();
// A method the route does not serve: 405 with no body.
platform::http::Response methodNotAllowed();

// The options of every route that reads a JSON body: a body over the
// server's cap reaches the handler empty (nothing more of it is read, and
// the connection ends after the answer), so the route gives its own answer
// to a body that does not decode rather than the server's plain-text 413.
platform::http::RouteOptions jsonRoute();

// A body read leniently: a JSON object (null counts as an empty one);
// nullopt for anything else, which the route answers with parseFailed().
std::optional<comm::Any> readJSONBody(std::string_view body);

}  // namespace storage
