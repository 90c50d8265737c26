// The console's operation-log records: queued without waiting on the
// database layer's operation-log queue (a full queue drops the record and
// counts it), written by its writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace manager {

// One record: source 1 (the console), operator uid 0, operator name
// [manager] username, client type 102; the target name cut to 256 bytes and
// the old and new values to 512 bytes, never inside a UTF-8 character.
void LogManagerOper(uint8_t logType, uint16_t action, uint64_t targetID, std::string_view targetName,
                    std::string_view oldValue, std::string_view newValue);
// The same with a remark of at most 255 bytes.
void LogManagerOperRemark(uint8_t logType, uint16_t action, uint64_t targetID, std::string_view targetName,
                          std::string_view oldValue, std::string_view newValue, std::string_view remark);
// One record for a batch: target 0 named "批量操作", the summary as new value
// and the remark "共 <count> 项".
void LogManagerBatch(uint8_t logType, uint16_t action, int64_t count, std::string_view summary);

// A user's or group's name for a record, or "UID<id>" / "GID<id>" when the
// database has none.
std::string logUserNameOf(uint32_t uid);
std::string logGroupNameOf(uint32_t gid);

}  // namespace manager
