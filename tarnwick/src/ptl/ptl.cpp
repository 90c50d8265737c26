/*
 * Builds the JSON replies that the forum's routes send. Fail hands a Base record to Reply, so
 * failures and successes leave through the same encoder.
 */
#include "tarnwick/src/ptl/ptl.h"

#include "platform/http/parse.h"

namespace tarnwick::ptl {

comm::Any Base(bool success, std::string_view errorCode) {
  comm::Any r = comm::Any::Record({{"success", success}});
  r.Add("error_code", errorCode, true);
  return r;
}

comm::Any Time(const std::optional<platform::sql::DateTime>& t) {
  // A missing date-time still gives a time value, made from kZeroTime.
  if (!t) return comm::Any::Time(comm::kZeroTime, true);
  return comm::Any::Time(comm::TimePoint{} + std::chrono::seconds(t->sec) + std::chrono::nanoseconds(t->nsec));
}

platform::http::Response Reply(const comm::Any& body, int status) {
  auto text = comm::json::Encode(body);
  // A body that cannot be encoded becomes a plain-text 500, whatever status was asked for.
  if (!text) return platform::http::Response::Text(500, "Internal Server Error");
  return platform::http::Response::Json(std::move(*text), status);
}

platform::http::Response Fail(std::string_view code, int status) { return Reply(Base(false, code), status); }

bool DecodeJSON(const platform::http::Request& req, const comm::JsonRecord& rec) {
  auto mt = platform::http::ParseMediaType(req.Header("Content-Type"));
  if (!mt || mt->type != "application/json") return false;
  // The whole body is one JSON value: anything after it makes it unreadable.
  if (!comm::json::Decode(req.Body())) return false;
  // Decode returns an error when it fails, so the negation gives true on success.
  return !rec.Decode(req.Body());
}

}  // namespace tarnwick::ptl
