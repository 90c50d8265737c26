/*
 * Turns a change made by a user into an operation-log record and queues it for the database.
 * oplogGroup and oplogUser look up the target's stored name and pass everything to oplogRecord,
 * which fills the remaining fields. oplogStr and oplogMemberDesc produce texts that callers can
 * pass as the old and new values.
 */
#include "server/login/utils/utils_operlog.h"

#include <memory>

#include "server/comm/comm.h"
#include "server/comm/comm_ipregion.h"
#include "server/comm/comm_textfmt.h"

namespace login {
namespace {

constexpr int kTargetNameBytes = 256;
constexpr int kValueBytes = 512;

}  // namespace

void oplogRecord(const comm::Any& body, int8_t logType, int16_t action, uint32_t operUID, uint64_t targetID,
                 std::string_view targetName, std::string_view oldValue, std::string_view newValue,
                 platform::sql::Conn* conn) {
  auto r = std::make_unique<db::OperLog>();
  r->LogType = logType;
  r->Action = action;
  r->OperSrc = 0;
  r->OperUID = operUID;
  r->OperName = db::GetUserNameForLog(operUID, conn);
  r->TargetID = targetID;
  r->TargetName = comm::TruncateString(targetName, kTargetNameBytes);
  r->OldValue = comm::TruncateString(oldValue, kValueBytes);
  r->NewValue = comm::TruncateString(newValue, kValueBytes);
  r->IP = comm::GetMetaIP(&body);
  // Uses the address set on the line before, so the two must stay in this order.
  r->Location = comm::LookupIPRegion(r->IP);
  r->CliType = 1;
  // Ownership of the record moves to the queue; r is null afterwards, so every field must be set
  // before this call.
  db::AsyncOperLog(std::move(r));
}

void oplogGroup(const comm::Any& body, int16_t action, uint32_t operUID, uint32_t gid, std::string_view oldValue,
                std::string_view newValue) {
  oplogRecord(body, db::oplog::kTypeGroup, action, operUID, gid, db::GetGroupNameForLog(gid), oldValue, newValue);
}

void oplogUser(const comm::Any& body, int16_t action, uint32_t uid, std::string_view oldValue,
               std::string_view newValue) {
  oplogRecord(body, db::oplog::kTypeUser, action, uid, uid, db::GetUserNameForLog(uid), oldValue, newValue);
}

std::string oplogStr(const comm::Any& v) {
  if (v.IsNull()) return {};
  if (v.IsBool()) return std::string(v.AsBool() ? db::oplog::kOplogOn : db::oplog::kOplogOff);
  if (v.IsSigned()) return std::to_string(v.AsInt());
  if (v.IsUnsigned()) return std::to_string(v.AsUint());
  // A 32-bit float is formatted at its own width: 0.1f gives "0.1", while at 64 bits it would give
  // "0.10000000149011612".
  if (v.IsFloat()) return comm::FormatFloat(v.AsDouble(), 'f', -1, v.kind() == comm::Any::Kind::F32 ? 32 : 64);
  if (v.IsString() || v.IsBytes()) return v.AsString();
  // A value that cannot be encoded is logged as an empty text.
  return comm::json::Encode(v).value_or(std::string());
}

std::string oplogMemberDesc(const std::vector<uint32_t>& uids) { return db::LogMemberNames(uids); }

}  // namespace login
