// Operation and login logs: two bounded queues that producers fill without
// ever waiting, two batch writers, a daily retention cleaner, and the
// console's lists, statistics and manual clean-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/comm/comm_error.h"
#include "server/db/db_tables.h"
#include "server/db/oplog_texts.h"

namespace db {

// Operation-log kinds (log_type) and action codes: one code space for the
// Login service, the console and this layer. The fixed texts records carry
// are in oplog_texts.h.
namespace oplog {
inline constexpr int8_t kTypeGroup = 1;
inline constexpr int8_t kTypeUser = 2;
inline constexpr int8_t kTypeCloud = 3;

inline constexpr int16_t kGroupCreate = 100;
inline constexpr int16_t kGroupDismiss = 101;
inline constexpr int16_t kGroupRename = 102;
inline constexpr int16_t kGroupNotice = 103;
inline constexpr int16_t kGroupAddMembers = 104;
inline constexpr int16_t kGroupDelMembers = 105;
inline constexpr int16_t kGroupQuit = 106;
inline constexpr int16_t kGroupTransfer = 107;
inline constexpr int16_t kGroupAvatar = 108;
inline constexpr int16_t kGroupBanSpeak = 109;
inline constexpr int16_t kGroupHideMember = 110;
inline constexpr int16_t kGroupBanFriend = 111;
inline constexpr int16_t kGroupNickname = 114;
inline constexpr int16_t kGroupSetManager = 115;
inline constexpr int16_t kUserRename = 200;
inline constexpr int16_t kUserSignature = 201;
inline constexpr int16_t kUserAvatar = 202;
inline constexpr int16_t kUserPassword = 203;
inline constexpr int16_t kUserProfile = 204;
inline constexpr int16_t kUserDelete = 209;
}  // namespace oplog

// Places in each queue; a record that finds its queue full is dropped.
inline constexpr size_t kLogQueueSize = 4096;

// Hand one finished record to its queue. Never blocks, never fails; a null
// record is ignored. Records queued before InitOperLog wait; records queued
// after StopOperLog are never stored.
void AsyncOperLog(std::unique_ptr<OperLog> record);
void AsyncLoginLog(std::unique_ptr<LoginLog> record);

// Starts the two writers and the cleaner as supervised tasks (once).
void InitOperLog();
// Stops them, stores what is still queued and returns once both writers
// have ended (once).
void StopOperLog();

// (dropped operation records, dropped login records).
std::pair<int64_t, int64_t> GetDroppedLogCount();

// Names for the records' name fields; "" when there is no database, the id is
// 0, no row matches or the query fails.
std::string GetUserNameForLog(uint32_t uid, platform::sql::Conn* conn = nullptr);
std::string GetUserAccountForLog(uint32_t uid);
std::string GetGroupNameForLog(uint32_t gid);

// The members named in a record: the first five uids in list order, each as
// "name(uid)" or "UID<uid>" when the user has no name, joined by "、", then
// " 等 <count> 人" when the list is longer; "" for no uids.
std::string LogMemberNames(const std::vector<uint32_t>& uids);

struct LoginLogQuery {
  std::optional<uint32_t> uid;
  std::string account;  // "" = no filter
  std::string ip;
  std::optional<int64_t> ertype;
  bool failedOnly = false;
  std::optional<int64_t> devtype;
  std::optional<int64_t> action;
  std::optional<DateTime> start, end;
  int64_t page = 1;
  int64_t pageSize = 50;
};

struct OperLogQuery {
  std::optional<int64_t> logType;
  std::optional<int64_t> action;
  std::optional<int64_t> operSrc;
  std::optional<uint32_t> operUID;
  std::optional<uint32_t> targetID;
  std::string keyword;  // "" = no filter
  std::optional<DateTime> start, end;
  int64_t page = 1;
  int64_t pageSize = 50;
};

template <class T>
struct LogPage {
  std::vector<T> rows;  // newest first
  int64_t total = 0;
};

// "数据库未初始化" without a database.
comm::Result<LogPage<LoginLog>> GetLoginLogList(const LoginLogQuery& q);
comm::Result<LogPage<OperLog>> GetOperLogList(const OperLogQuery& q);

struct LogStats {
  int64_t LoginTotal = 0, LoginToday = 0, LoginFailToday = 0;
  int64_t OperTotal = 0, OperToday = 0, GroupOper = 0, UserOper = 0;
  int64_t DroppedOper = 0, DroppedLogin = 0;
  bool RegionEnabled = false;
};
// Never fails: a count whose query fails stays 0.
LogStats GetLogStats();
// {"login_total", ..., "dropped_login", "region_enabled"}.
comm::Any LogStatsJSON(const LogStats& s);

// Deletes the rows of kind "oper" or "login" older than `before`, in passes
// of 5000; returns the rows deleted (also those before an error) and the error.
std::pair<int64_t, comm::Error> CleanupLogsBefore(std::string_view kind, const DateTime& before);

// The limited delete of one pass (parameters: see the .cpp).
std::string buildLimitedDeleteSQL(platform::sql::Engine engine, std::string_view table);

// Periods of the writers and the cleaner; tests shorten them.
struct LogTimings {
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds firstClean{5 * 60 * 1000};
  std::chrono::milliseconds checkEvery{60 * 60 * 1000};
  std::chrono::milliseconds passPause{200};
};
void SetLogTimingsForTest(const LogTimings& t);
// Runs one retention clean-up now (the cleaner's daily work).
void cleanupExpiredLogs();
// Tests only: after StopOperLog, allows InitOperLog again and empties the
// queues and drop counters.
void ResetOperLogForTest();

}  // namespace db
