#include "server/login/utils/utils_sync.h"

#include <algorithm>
#include <utility>

#include "server/comm/comm_convert.h"
#include "server/comm/comm_textfmt.h"
#include "server/db/dao_message_stat.h"
#include "server/db/dao_message_sync.h"
#include "server/db/dao_message_user.h"
#include "server/login/utils/utils_login.h"
#include "server/login/utils/utils_replyfile.h"

namespace login {
namespace {

// The sync reply in its final form: measured first; above the threshold the
// reply file and its short form, otherwise the reply with file_mode false.
WorkerReply FinishSyncReply(comm::Any reply, int64_t action, int64_t flagType, uint32_t flagID) {
  auto first = CompressReply(reply);
  if (!first) return reply;
  if (auto name = SpillReplyFile(kReplyFileSync, first->bytes, kSyncReplyFileThreshold)) {
    return FormReply{comm::Any::Map({{"code", 200},
                                    {"action", action},
                                    {"flag_type", flagType},
                                    {"flag_id", flagID},
                                    {"file_mode", true},
                                    {"data_filename", *name},
                                    {"data_size", first->bytes.size()}})};
  }
  reply.Set("file_mode", false);
  return FormReply{std::move(reply)};
}

}  // namespace

WorkerReply ProcessSyncUser(const comm::Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t uid = comm::GetUint32Value(body, "flag_id");
  const uint64_t local = comm::GetUint32Value(body, "local_postmid");
  uint64_t server = comm::GetUint64Value(body, "server_postmid");
  const uint64_t localHID = comm::GetUint32Value(body, "local_hid");
  if (server == 0) server = db::GetUserMaxPostMID(uid).value_or(0);

  comm::Any reply = comm::Any::Map({
      {"code", 200},
      {"action", action},
      {"flag_type", 0},
      {"flag_id", uid},
      {"message_list", MessageRowList(db::GetUserAllMessages(uid, local, server))},
      {"action_list", MessageRowList(db::GetMessageActionHistory(db::kFlagTypeUser, uid, uid, localHID))},
  });
  const uint64_t mark = std::max(server, local);
  if (db::GetUserSyncMID(uid) < mark) (void)db::UpdateUserSyncMID(uid, mark);
  return FinishSyncReply(std::move(reply), action, 0, uid);
}

WorkerReply ProcessSyncGroup(const comm::Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t gid = comm::GetUint32Value(body, "flag_id");
  const uint32_t uid = comm::GetUint32Value(body, "recv_uid");
  const uint64_t local = comm::GetUint64Value(body, "local_postmid");
  const uint64_t localHID = comm::GetUint32Value(body, "local_hid");
  const uint64_t firstMID = db::GetGroupUserFirstMID(gid, uid).value_or(0);

  comm::Any reply = comm::Any::Map({
      {"code", 200},
      {"action", action},
      {"flag_type", 1},
      {"flag_id", gid},
      {"message_list", MessageRowList(db::GetGroupAllMessages(gid, uid, std::max(local, firstMID)))},
      {"action_list", MessageRowList(db::GetMessageActionHistory(db::kFlagTypeGroup, gid, uid, localHID))},
  });
  return FinishSyncReply(std::move(reply), action, 1, gid);
}

comm::Any ProcessSyncClear(const comm::Any& body) {
  const int64_t flagType = comm::GetIntValue(body, "flag_type");
  const uint32_t uid = comm::GetUint32Value(body, "uid");
  const uint32_t flagID = comm::GetUint32Value(body, "flag_id");
  if (flagType == 1) {
    (void)db::DeleteGroupUserMessages(flagID, uid);
  } else {
    (void)db::ClearUserMessage(uid, flagID);
  }
  return comm::Any::Map(
      {{"code", 200}, {"action", comm::GetIntValue(body, "action")}, {"flag_type", flagType}, {"flag_id", flagID}});
}

comm::Any ProcessGroupSyncMID(const comm::Any& body) {
  const bool ok = !db::UpdateGroupSyncMID(comm::GetUint32Value(body, "gid"), comm::GetUint32Value(body, "uid"),
                                          comm::GetUint64Value(body, "syncmid"));
  return comm::Any::Map({{"code", 200}, {"action", comm::GetIntValue(body, "action")}, {"success", ok}});
}

comm::Any ProcessUserSyncMID(const comm::Any& body) {
  (void)db::UpdateUserSyncMID(comm::GetUint32Value(body, "uid"), comm::GetUint64Value(body, "syncmid"));
  return comm::Any::Map({{"code", 200}, {"action", comm::GetIntValue(body, "action")}});
}

comm::Any MessageRowList(comm::Result<db::MessageRows> rows) {
  if (!rows || rows->empty()) return comm::Any::NilArray();
  comm::Any list = comm::Any::Array();
  list.Items() = std::move(*rows);
  return list;
}

std::vector<uint32_t> ParseGapList(const comm::Any* list) {
  std::vector<uint32_t> ids;
  if (!list || !list->IsArray()) return ids;
  for (const comm::Any& v : list->Items()) {
    if (v.IsString()) {
      if (comm::UintParse p = comm::ParseUint(v.AsString(), 10, 32); p.ok) ids.push_back(static_cast<uint32_t>(p.value));
    } else if (v.IsNumber()) {
      ids.push_back(comm::GetUint32Value(comm::Any::Map({{"id", v}}), "id"));
    }
  }
  return ids;
}

comm::Any ProcessSyncRepair(const comm::Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const int64_t flagType = comm::GetIntValue(body, "flag_type");
  const uint32_t flagID = comm::GetUint32Value(body, "flag_id");
  const uint32_t uid = comm::GetUint32Value(body, "uid");
  const uint64_t fromMID = comm::GetUint64Value(body, "from_mid");
  const std::vector<uint32_t> gaps = ParseGapList(body.Find("gap_list"));

  comm::Result<db::MessageRows> rows = db::MessageRows{};
  bool cut = false;
  if (flagType == 1) {
    if (!gaps.empty()) {
      rows = db::GetGroupMessagesByMIDs(flagID, uid, std::vector<uint64_t>(gaps.begin(), gaps.end()));
    } else if (fromMID != 0) {
      const uint64_t firstMID = db::GetGroupUserFirstMID(flagID, uid).value_or(0);
      rows = db::GetGroupAllMessages(flagID, uid, std::max(fromMID, firstMID));
      cut = true;
    }
  } else if (!gaps.empty()) {
    rows = db::GetUserMessagesByPostMIDs(flagID, gaps);
  } else if (fromMID != 0) {
    // From from_mid on, inclusive.
    const uint64_t top = db::GetUserMaxPostMID(flagID).value_or(0);
    rows = db::GetUserAllMessages(flagID, fromMID - 1, top);
    cut = true;
  }
  comm::Any list = comm::Any::Array();
  if (rows) {
    if (cut && rows->size() > kRepairLimit) rows->resize(kRepairLimit);
    list.Items() = std::move(*rows);
  }
  comm::Any reply = comm::Any::Map({{"code", 200},
                                    {"action", action},
                                    {"flag_type", flagType},
                                    {"flag_id", flagID},
                                    {"message_list", std::move(list)}});
  return reply;
}

}  // namespace login
