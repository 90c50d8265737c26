// The console's views of the login and operation logs: filtered pages,
// newest first, and the manual clean-up of old rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/sql/value.h"
#include "server/comm/comm_error.h"
#include "server/comm/comm_json.h"
#include "server/db/dao_operlog.h"

namespace manager {

using platform::sql::DateTime;

// A bound of a time filter: RFC 3339 ("2024-03-01T08:00:00+08:00", "Z", an
// optional fraction), "2024-03-01 08:00:00" in local time, or "2024-03-01"
// at local midnight. A missing or empty text, or one of another form, gives
// no bound.
std::optional<DateTime> parseLogTime(std::optional<std::string_view> text);
std::pair<std::optional<DateTime>, std::optional<DateTime>> parseLogTimeRange(std::optional<std::string_view> start,
                                                                              std::optional<std::string_view> end);

// A page of 0 or less becomes 1, a page size outside 1..200 becomes 50.
std::pair<int64_t, int64_t> correctPaging(int64_t page, int64_t pageSize);

// {"list":[...],"total","page","pageSize"}; the query's own error (a
// database that is not open included).
comm::Result<comm::Any> GetLoginLogList(db::LoginLogQuery q);
comm::Result<comm::Any> GetOperLogList(db::OperLogQuery q);

// Deletes the rows of "login" or "oper" older than now moved back keepDays
// calendar days (a negative count is 0); the rows deleted.
comm::Result<int64_t> CleanupLogs(std::string_view kind, int64_t keepDays);

}  // namespace manager
