#include "server/login/utils/utils_statistic.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "server/comm/comm_convert.h"
#include "server/db/dao_message_stat.h"
#include "server/db/dao_message_user.h"

namespace login {

comm::Any GroupMessageStatList(uint32_t uid, const comm::Any* gidList) {
  std::vector<comm::Any> groups;
  if (gidList && gidList->IsArray()) {
    for (const comm::Any& entry : gidList->Items()) {
      if (entry.IsObject()) groups.push_back(entry);
    }
  }
  if (groups.empty()) return comm::Any::Map();
  const std::vector<comm::Any> marks = db::GetGroupMessageStatWithSyncMID(uid, groups);
  comm::Any stats = db::GetGroupMessageStat(marks);
  for (uint32_t gid : db::GetGroupMentionedGIDs(uid, marks)) {
    if (comm::Any* entry = stats.Find(std::to_string(gid))) entry->Set("mention", true);
  }
  return stats;
}

FormReply ProcessGetStatistic(const comm::Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t uid = comm::GetUint32Value(body, "uid");
  const comm::Any* localKey = body.Find("local_postmid");
  const bool localSent = localKey && !localKey->IsNull();
  const uint64_t local = comm::GetUint64Value(body, "local_postmid");

  uint64_t mark = db::GetUserSyncMID(uid);
  if (!localSent && mark == 0) {
    mark = db::GetUserMaxPostMID(uid).value_or(0);
    if (mark > 0) (void)db::UpdateUserSyncMID(uid, mark);
  } else if (localSent && mark < local) {
    (void)db::UpdateUserSyncMID(uid, local);
  }
  comm::Any userStats = db::GetUserMessageStat(uid, std::max(mark, local)).value_or(comm::Any::Map());
  comm::Any social = db::GetOfflineFriendEventList(uid).first;

  comm::Any reply = comm::Any::Map({{"code", 200},
                                    {"action", action},
                                    {"user_message_stat_list", std::move(userStats)},
                                    {"group_message_stat_list", GroupMessageStatList(uid, body.Find("gid_list"))},
                                    {"social_list", std::move(social)}});
  return FormReply{std::move(reply)};
}

}  // namespace login
