// Operation-log records of changes users make through the client API
// (groups and their own accounts). Each record is offered to the database
// layer's operation-log queue without waiting; a full queue drops it and
// counts the drop. Nothing is reported to the client.
//
// Fields as the Login service fills them: source 0, client type 1, the
// operator's stored name (not cut), the target name cut to 256 bytes and the
// old and new values to 512 bytes (never inside a UTF-8 character), the
// caller's address from the request body's "__client_ip" (set by the ip
// routes; empty when absent or not a text) and its region.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/comm/comm_json.h"
#include "server/db/dao_operlog.h"

namespace login {

// Builds one record and queues it. body is the request body (for the
// caller's address); logType db::oplog::kTypeGroup or kTypeUser. The
// operator's name is read on conn when given.
void oplogRecord(const comm::Any& body, int8_t logType, int16_t action, uint32_t operUID, uint64_t targetID,
                 std::string_view targetName, std::string_view oldValue, std::string_view newValue,
                 platform::sql::Conn* conn = nullptr);
// A group change; the target name is the group's stored name.
void oplogGroup(const comm::Any& body, int16_t action, uint32_t operUID, uint32_t gid, std::string_view oldValue,
                std::string_view newValue);
// A change of the user's own account: operator and target are the uid, the
// target name is the user's stored name.
void oplogUser(const comm::Any& body, int16_t action, uint32_t uid, std::string_view oldValue,
               std::string_view newValue);

// The text of a value read from a database row: null gives "", a boolean
// the on/off text, integers in decimal, floats in their shortest plain
// decimal form (no exponent), a text as it is; anything else as JSON.
std::string oplogStr(const comm::Any& v);

// The members named in a record (shared with the console): "name(uid)" or
// "UID<uid>" for each of the first five, joined by "、", then " 等 N 人" when
// there are more; "" for none.
std::string oplogMemberDesc(const std::vector<uint32_t>& uids);

}  // namespace login
