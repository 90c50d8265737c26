/*
 * Builds the service's JSON replies in layers: writeResult passes a value to writeJSON and an
 * error to writeFailure, which finds the status and lets errorJSON build the body. A change to the
 * error form in errorJSON therefore reaches parseFailed and writeFailure alike.
 */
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

int failureStatus(const comm::Error& err, std::initializer_list<comm::KindStatus> routeRows) {
  return comm::StatusOf(err, routeRows, 500);
}

platform::http::Response writeFailure(const comm::Error& err, std::initializer_list<comm::KindStatus> routeRows) {
  // The error's text goes to the client word for word, so whatever an operation puts into it
  // becomes part of the reply.
  return errorJSON(failureStatus(err, routeRows), err.Text());
}

platform::http::Response writeResult(const comm::Result<comm::Any>& r,
                                     std::initializer_list<comm::KindStatus> routeRows) {
  // Tested first, because *r may be read only when r holds a value.
  if (!r) return writeFailure(r.error(), routeRows);
  return writeJSON(*r);
}

platform::http::Response parseFailed() { return errorJSON(400, msg::kParseFailed); }

platform::http::Response methodNotAllowed() { return platform::http::Response::Empty(405); }

platform::http::RouteOptions jsonRoute() {
  platform::http::RouteOptions o;
  o.tooLargeToHandler = true;
  return o;
}

}  // namespace storage
