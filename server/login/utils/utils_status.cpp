#include "server/login/utils/utils_status.h"

#include <string>
#include <unordered_set>

#include "server/comm/comm_convert.h"
#include "server/comm/comm_textfmt.h"
#include "server/db/dao_group.h"
#include "server/db/dao_message_group.h"
#include "server/db/dao_message_user.h"

namespace login {
namespace {

// Copies the status and its times into the reply.
void CopyDetail(comm::Any& reply, const comm::Any& detail) {
  for (const auto& f : detail.Fields()) reply.Set(f.key, f.value);
}

}  // namespace

std::vector<uint64_t> ParseMIDList(const comm::Any* list) {
  std::vector<uint64_t> mids;
  if (!list || !list->IsArray()) return mids;
  for (const comm::Any& v : list->Items()) {
    if (v.IsNumber()) {
      // The getter's conversion: fractions cut, ids of 2^63 and above kept.
      mids.push_back(comm::GetUint64Value(comm::Any::Map({{"mid", v}}), "mid"));
    } else if (v.IsString()) {
      if (comm::UintParse p = comm::ParseUint(v.AsString(), 10, 64); p.ok) mids.push_back(p.value);
    }
  }
  return mids;
}

FormReply ProcessMessageStatusGet(const comm::Any& body) {
  const uint32_t uid = comm::GetUint32Value(body, "uid");
  const uint32_t flagID = comm::GetUint32Value(body, "flag_id");
  const std::vector<uint64_t> mids = ParseMIDList(body.Find("mids"));
  comm::Any ids = comm::Any::Array();
  comm::Any statuses = comm::Any::Array();
  if (!mids.empty()) {
    if (auto rows = db::GetUserMessageStatus(uid, flagID, mids)) {
      for (const db::MIDStatusPair& p : *rows) {
        ids.push_back(p.MID);
        statuses.push_back(p.Status);
      }
    }
  }
  const size_t total = ids.size();
  comm::Any reply = comm::Any::Map({{"code", 200},
                                    {"action", comm::GetIntValue(body, "action")},
                                    {"flag_type", comm::GetIntValue(body, "flag_type")},
                                    {"flag_id", flagID},
                                    {"mids", std::move(ids)},
                                    {"statuses", std::move(statuses)},
                                    {"total_count", total}});
  return FormReply{std::move(reply)};
}

FormReply ProcessMessageStatusDetail(const comm::Any& body) {
  const int64_t flagType = comm::GetIntValue(body, "flag_type");
  const uint32_t flagID = comm::GetUint32Value(body, "flag_id");
  const uint32_t recvUID = comm::GetUint32Value(body, "recv_uid");
  const uint64_t mid = comm::GetUint64Value(body, "mid");
  const bool groupMember = comm::GetBoolValue(body, "groupmember");
  comm::Any reply = comm::Any::Map({{"code", 200},
                                    {"action", comm::GetIntValue(body, "action")},
                                    {"flag_type", flagType},
                                    {"flag_id", flagID},
                                    {"recv_uid", recvUID},
                                    {"mid", mid},
                                    {"groupmember", groupMember}});
  if (flagType == 0) {
    if (auto detail = db::GetUserMessageStatusDetail(flagID, mid)) CopyDetail(reply, *detail);
  } else if (flagType == 1 && recvUID != 0) {
    if (auto detail = db::GetGroupMemberMessageStatusDetail(flagID, recvUID, mid); detail && *detail) {
      CopyDetail(reply, **detail);
    }
  } else if (flagType == 1) {
    const std::vector<uint32_t> readers = db::GetGroupMessageStatusReadList(flagID, mid).value_or(std::vector<uint32_t>{});
    comm::Any users = comm::Any::Array();
    if (groupMember) {
      const std::unordered_set<uint32_t> read(readers.begin(), readers.end());
      for (uint32_t uid : db::GetGroupUsers(flagID).value_or(std::vector<uint32_t>{})) {
        users.push_back(std::to_string(uid) + (read.contains(uid) ? ":1" : ""));
      }
    } else {
      for (uint32_t uid : readers) users.push_back(std::to_string(uid) + ":1");
    }
    reply.Set("read_count", readers.size());
    reply.Set("read_users", std::move(users));
  } else {
    reply.Set("code", 400);
    reply.Set("error", "Unsupported flag_type");
  }
  return FormReply{std::move(reply)};
}

}  // namespace login
