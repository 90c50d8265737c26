// Users' last-online and last-message times (vorn_user.lastonline and
// .lastmsg, Unix seconds). Events are noted in memory and written every
// minute, in chunks, by updates that only ever move a time forward; a
// one-off backfill fills both columns from history the first time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/sql/value.h"
#include "server/comm/comm_error.h"

namespace db {

// The ids of every user online now (the Kernel's OnlineUserUIDs).
using OnlineUIDsFn = std::function<std::vector<uint32_t>()>;

// Note that the user is online now / sent a message now. uid 0 is ignored.
// One map store under a short lock; never blocks on I/O.
void RecordUserOnline(uint32_t uid);
void RecordUserMessage(uint32_t uid);

// Starts the writer and the one-off backfill (once).
void InitUserActivity(OnlineUIDsFn onlineUIDs);
// Stamps every online user, writes everything pending and returns once the
// writer has ended (once).
void StopUserActivity();

// Marker row of the backfill in vorn_migration.
inline constexpr std::string_view kActivityBackfillName = "13.3.4_user_activity_backfill";

// Internal steps, public for tests.
using ActivityTimes = std::unordered_map<uint32_t, int64_t>;
void markOnlineUsersNow();
void flushUserActivity();
// Writes the times in transactions of 500 users; returns the times of the
// chunks that failed.
ActivityTimes writeUserActivityColumn(std::string_view column, const ActivityTimes& times);
// The backfill itself, without its start-up delay.
void runUserActivityBackfill();
// Pending times (copies), for tests.
ActivityTimes PendingOnlineForTest();
ActivityTimes PendingMessageForTest();

struct ActivityTimings {
  std::chrono::milliseconds flushEvery{60 * 1000};
  std::chrono::milliseconds markEvery{60 * 60 * 1000};
  std::chrono::milliseconds backfillDelay{30 * 1000};
};
void SetActivityTimingsForTest(const ActivityTimings& t);
// Tests only: after StopUserActivity, allows InitUserActivity again and
// empties the pending maps.
void ResetUserActivityForTest();

}  // namespace db
