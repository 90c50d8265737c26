// The forum's reply frame and its one JSON reply writer and body decoder.
//
// Every JSON reply begins with BaseResp: "success", then "error_code" (left
// out when empty), then the route's own keys in their order.
#pragma once

#include <optional>
#include <string_view>

#include "platform/sql/value.h"

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/comm/comm_decode.h"
#include "server/comm/comm_json.h"

namespace tarnwick::ptl {

// Error codes of the forum's JSON routes.
inline constexpr std::string_view kErrInvalidJSON = "ERR_INVALID_JSON";
inline constexpr std::string_view kErrDatabase = "ERR_DATABASE_ERROR";
inline constexpr std::string_view kErrNotSupported = "ERR_NOT_SUPPORTED";
inline constexpr std::string_view kErrUserNotFound = "ERR_USER_NOT_FOUND";
inline constexpr std::string_view kErrPasswordWrong = "ERR_PASSWORD_WRONG";
inline constexpr std::string_view kErrMissingFields = "ERR_MISSING_FIELDS";
inline constexpr std::string_view kErrRegisterDisabled = "ERR_REGISTER_DISABLED";
inline constexpr std::string_view kErrAccountExists = "ERR_ACCOUNT_EXISTS";
inline constexpr std::string_view kErrUnauthorized = "ERR_UNAUTHORIZED";
inline constexpr std::string_view kErrForbidden = "ERR_FORBIDDEN";
inline constexpr std::string_view kErrInvalidParam = "ERR_INVALID_PARAM";
inline constexpr std::string_view kErrPostNotFound = "ERR_POST_NOT_FOUND";
inline constexpr std::string_view kErrNotPoll = "ERR_NOT_POLL";
inline constexpr std::string_view kErrAlreadyVoted = "ERR_ALREADY_VOTED";
inline constexpr std::string_view kErrInvalidOption = "ERR_INVALID_OPTION";
inline constexpr std::string_view kErrPollOptionsTooFew = "ERR_POLL_OPTIONS_TOO_FEW";
inline constexpr std::string_view kErrParams = "ERR_PARAMS";
inline constexpr std::string_view kErrDB = "ERR_DB";
inline constexpr std::string_view kErrNotFound = "ERR_NOT_FOUND";
inline constexpr std::string_view kErrSaveConfig = "ERR_SAVE_CONFIG";
inline constexpr std::string_view kErrEmptyTheme = "ERR_EMPTY_THEME";
inline constexpr std::string_view kErrInvalidTheme = "ERR_INVALID_THEME";
inline constexpr std::string_view kErrUnknownTheme = "ERR_UNKNOWN_THEME";
inline constexpr std::string_view kErrSearch = "ERR_SEARCH";

// A record that starts with BaseResp; the route adds its keys after it.
comm::Any Base(bool success, std::string_view errorCode = {});
inline comm::Any OK() { return Base(true); }

// A stored date-time as an RFC 3339 text with the local offset.
comm::Any Time(const std::optional<platform::sql::DateTime>& t);

// The JSON reply (application/json, no line feed after it).
platform::http::Response Reply(const comm::Any& body, int status = 200);
// {"success":false,"error_code":code} with the status.
platform::http::Response Fail(std::string_view code, int status = 200);

// Decodes the body into rec when the request says it is JSON
// (application/json, parameters and letter case aside) and the body is one
// JSON value with nothing after it; false when it does not parse, whatever
// the reason.
bool DecodeJSON(const platform::http::Request& req, const comm::JsonRecord& rec);

}  // namespace tarnwick::ptl
