/*
 * Builds the console's JSON replies. The success helpers fix the status at 200, and the failure
 * path runs from FailureReply through FailureStatus to ErrorReply. All of them end in JsonReply,
 * the single point where a value becomes an HTTP response.
 */
#include "server/manager/routes/reply.h"

#include <string>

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

int FailureStatus(const comm::Error& err, std::initializer_list<comm::KindStatus> routeRows) {
  // 500 is the fallback for a kind that no row covers.
  return comm::StatusOf(err, routeRows, 500);
}

platform::http::Response FailureReply(const comm::Error& err, std::string_view prefix,
                                      std::initializer_list<comm::KindStatus> routeRows) {
  // The prefix is copied into a std::string because a string_view cannot be joined with +.
  return ErrorReply(FailureStatus(err, routeRows), std::string(prefix) + err.Text());
}

}  // namespace manager
