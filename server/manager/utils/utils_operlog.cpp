/*
 * Builds operation-log records for console actions and hands them to the database layer's
 * asynchronous log. LogManagerOper and LogManagerBatch both end in LogManagerOperRemark, which
 * alone fills a record, so the fixed operator fields and the length limits live in one place. The
 * two name lookups stand apart and turn an id into text fit for a target name or a value.
 */
#include "server/manager/utils/utils_operlog.h"

#include <fmt/format.h>

#include <memory>

#include "server/comm/comm.h"
#include "server/config/config.h"
#include "server/db/dao_operlog.h"

namespace manager {

void LogManagerOperRemark(uint8_t logType, uint16_t action, uint64_t targetID, std::string_view targetName,
                          std::string_view oldValue, std::string_view newValue, std::string_view remark) {
  auto r = std::make_unique<db::OperLog>();
  r->LogType = static_cast<int8_t>(logType);
  r->Action = static_cast<int16_t>(action);
  r->OperSrc = 1;
  r->OperUID = 0;
  r->OperName = config::ManagerUsername();
  r->TargetID = targetID;
  r->TargetName = comm::TruncateString(targetName, 256);
  r->OldValue = comm::TruncateString(oldValue, 512);
  r->NewValue = comm::TruncateString(newValue, 512);
  r->CliType = 102;
  r->Remark = comm::TruncateString(remark, 255);
  // The move gives the record away, so every field must be set above this line.
  db::AsyncOperLog(std::move(r));
}

void LogManagerOper(uint8_t logType, uint16_t action, uint64_t targetID, std::string_view targetName,
                    std::string_view oldValue, std::string_view newValue) {
  LogManagerOperRemark(logType, action, targetID, targetName, oldValue, newValue, {});
}

void LogManagerBatch(uint8_t logType, uint16_t action, int64_t count, std::string_view summary) {
  LogManagerOperRemark(logType, action, 0, db::oplog::kOplogBatchTarget, {}, summary,
                       fmt::format(db::oplog::kOplogBatchCount, count));
}

std::string logUserNameOf(uint32_t uid) {
  std::string name = db::GetUserNameForLog(uid);
  // Without a name, uid 42 gives "UID42", so the text is not empty.
  return name.empty() ? fmt::format("UID{}", uid) : name;
}

std::string logGroupNameOf(uint32_t gid) {
  std::string name = db::GetGroupNameForLog(gid);
  return name.empty() ? fmt::format("GID{}", gid) : name;
}

}  // namespace manager
