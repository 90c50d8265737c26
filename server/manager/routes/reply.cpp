#include "server/manager/routes/reply.h"

#include "server/comm/comm_json_http.h"

namespace manager {

platform::http::Response JsonReply(int status, const comm::Any& value) { return comm::JsonHttpResponse(status, value); }

platform::http::Response OkData(const comm::Any& data) {
  return JsonReply(200, comm::Any::Map({{"status", "ok"}, {"data", data}}));
}

platform::http::Response OkMessage(std::string_view message) {
  return JsonReply(200, comm::Any::Map({{"status", "ok"}, {"message", message}}));
}

platform::http::Response OkMessageData(std::string_view message, const comm::Any& data) {
  return JsonReply(200, comm::Any::Map({{"status", "ok"}, {"message", message}, {"data", data}}));
}

platform::http::Response ErrorReply(int status, std::string_view message) {
  return JsonReply(status, comm::Any::Map({{"status", "error"}, {"message", message}}));
}

}  // namespace manager
