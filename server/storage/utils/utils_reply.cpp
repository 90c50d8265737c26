#include "server/storage/utils/utils_reply.h"

#include "server/comm/comm_json_http.h"
#include "server/storage/messages.h"

namespace storage {

platform::http::Response writeJSON(const comm::Any& value) { return comm::JsonHttpResponse(200, value); }

platform::http::Response writeJSONStatus(int status, const comm::Any& value) {
  return comm::JsonHttpResponse(status, value);
}

platform::http::Response httpJSON(int status, const comm::Any& value) { return writeJSONStatus(status, value); }

platform::http::Response errorJSON(int status, std::string_view text) {
  return writeJSONStatus(status, comm::Any::Map({{"error", text}}));
}

platform::http::Response parseFailed() { return errorJSON(400, msg::kParseFailed); }

platform::http::Response methodNotAllowed() { return platform::http::Response::Empty(405); }

platform::http::RouteOptions jsonRoute() {
  platform::http::RouteOptions o;
  o.tooLargeToHandler = true;
  return o;
}

std::optional<comm::Any> readJSONBody(std::string_view body) {
  auto v = comm::json::Decode(body);
  if (!v) return std::nullopt;
  if (v->IsNull()) return comm::Any::Map();
  if (!v->IsMap()) return std::nullopt;
  return std::move(*v);
}

}  // namespace storage
