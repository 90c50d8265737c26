/*
 * Serves the app's lighter logins and its push-token changes. The fast login compares the versions
 * and message ids the app holds with the server's, and returns what is new together with online
 * states and unread statistics, plus flags telling the app whether to refresh its relation or user
 * data. The login update then delivers the relation snapshot, built and compressed by the same
 * helpers as a full login. Both compress their reply and move it to a file when it is too long,
 * each with its own form of short answer.
 */
#include "server/login/utils/utils_login_app.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "server/comm/comm.h"
#include "server/comm/comm_convert.h"
#include "server/comm/comm_version.h"
#include "server/config/config.h"
#include "server/db/dao_device.h"
#include "server/db/dao_login.h"
#include "server/db/dao_message_stat.h"
#include "server/db/dao_message_sync.h"
#include "server/db/dao_message_user.h"
#include "server/db/dao_operlog.h"
#include "server/db/db_helper.h"
#include "server/kernel/kernel_push.h"
#include "server/login/utils/utils_login.h"
#include "server/login/utils/utils_replyfile.h"
#include "server/login/utils/utils_statistic.h"
#include "server/login/utils/utils_sync.h"

namespace login {
namespace {

constexpr int kStaleAddresses = 20241210;
// Selects the same snapshot format as the constant of this name in the full login; the two have to
// change together.
constexpr std::string_view kSnapshotProtocolVersion = "13.1.3";

// True for a true boolean, a non-zero number, or the text "true" or "1".
bool Truthy(const comm::Any& body, std::string_view key) { return comm::GetBoolValue(body, key); }

// The addresses the app uses must be the configured ones; an address that
// is not configured is not compared (nor is its port).
bool StaleAddresses(const comm::Any& body) {
  const std::string kernelAddr = config::KernelAddr();
  const int64_t kernelPort = config::KernelPort();
  const std::string dataAddr = config::DataAddr();
  const int64_t dataPort = config::StoragePort();
  // The address and its port are judged as a pair: a matching address with a different port is
  // stale too.
  if (!kernelAddr.empty() && (comm::GetStringValue(body, "kernel_addr") != kernelAddr ||
                              comm::GetIntValue(body, "kernel_port") != kernelPort)) {
    return true;
  }
  return !dataAddr.empty() &&
         (comm::GetStringValue(body, "data_addr") != dataAddr || comm::GetIntValue(body, "data_port") != dataPort);
}

comm::Any StateList(uint32_t uid) {
  comm::Any list = comm::Any::Array();
  // In market mode a user sees only the states of friends; otherwise the list covers the states
  // the Kernel gives for all users.
  auto states = config::IsMarketMode() ? kernel::GetFriendListWithStates(uid) : kernel::GetAllUserStatesForLogin();
  for (const kernel::UserOnlineState& s : states) {
    list.push_back(comm::Any::Map({{"uid", s.uid}, {"aver", s.aver}, {"state", s.state}}));
  }
  return list;
}

}  // namespace

WorkerReply ProcessAppLoginFast(const comm::Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t uid = comm::GetUint32Value(body, "uid");
  const uint32_t userVer = comm::GetUint32Value(body, "userver");
  const uint32_t attrVer = comm::GetUint32Value(body, "attrver");
  const bool checkRelation = Truthy(body, "check_relation");
  const uint64_t localPostMID = comm::GetUint64Value(body, "local_postmid");
  const uint64_t localHID = comm::GetUint64Value(body, "local_hid");
  const std::string token = comm::GetStringValue(body, "token");
  const int64_t devType = comm::GetIntValue(body, "devtype");

  // Checked before any database access: an app with outdated addresses gets only this code, and
  // neither its token nor its sync mark is touched.
  if (StaleAddresses(body)) return comm::Any::Map({{"code", kStaleAddresses}});

  // Off unless configured. The three strings are named locals because the log entry only views
  // them until QueueLoginLog has copied them.
  if (config::GetBoolDefault("log", "log_fast_login", false)) {
    const std::string ip = comm::GetMetaIP(&body);
    const std::string account = db::GetUserAccountForLog(uid);
    const std::string name = db::GetUserNameForLog(uid);
    QueueLoginLog({.uid = uid, .ip = ip, .account = account, .name = name, .devType = devType, .remark = "快速登录"});
  }

  // The relation is compared only when the app asks for it. For both flags any difference counts,
  // so an app holding a higher number than the server is also told to refresh.
  const bool updateRelation = checkRelation && static_cast<int64_t>(attrVer) != config::AttrVer();
  const bool updateUserData = static_cast<int64_t>(userVer) != db::GetUserDataVersion(uid);
  // An empty token leaves the stored one alone.
  if (!token.empty()) (void)db::UpdateAppToken(uid, token, static_cast<int>(devType));

  // Taken before the lists are read, these ids decide whether there is anything to fetch. With a
  // local id of 120 and a maximum of 150 the messages between are loaded; with 150 on both sides
  // the list is nil and no rows are read. A failed read counts as 0 and likewise yields no list.
  const uint64_t maxPostMID = db::GetUserMaxPostMID(uid).value_or(0);
  const uint64_t maxHID = db::GetMaxActionHistoryID(db::kFlagTypeUser, uid, uid).value_or(0);
  comm::Any messages = comm::Any::Map({
      {"code", 200},
      {"action", action},
      {"flag_type", 0},
      {"flag_id", uid},
      {"message_list", localPostMID < maxPostMID ? MessageRowList(db::GetUserAllMessages(uid, localPostMID, maxPostMID))
                                                 : comm::Any::NilArray()},
      {"action_list", localHID < maxHID ? MessageRowList(db::GetMessageActionHistory(db::kFlagTypeUser, uid, uid, localHID))
                                        : comm::Any::NilArray()},
  });
  comm::Any states = comm::Any::Map({{"code", 201}, {"action", action}, {"states", StateList(uid)}});
  // Outside market mode "social_list" is sent as an empty value, so the key is still present.
  comm::Any social = config::IsMarketMode() ? db::GetOfflineFriendEventList(uid).first : comm::Any();

  uint64_t mark = db::GetUserSyncMID(uid);
  // The mark only moves forward: a stored 90 with a local 120 becomes 120, while a stored 130
  // stays. This must precede the statistics, which count from the mark and would otherwise include
  // messages the app already holds.
  if (mark < localPostMID) {
    (void)db::UpdateUserSyncMID(uid, localPostMID);
    // Set even if the write failed, so this reply's statistics are right regardless.
    mark = localPostMID;
  }
  comm::Any statistics = comm::Any::Map({
      {"code", 200},
      {"user_message_stat_list", db::GetUserMessageStat(uid, mark).value_or(comm::Any::Map())},
      {"group_message_stat_list", GroupMessageStatList(uid, body.Find("gid_list"))},
  });

  // The two update flags are the texts "1" and "0", not booleans. The maps are moved in, so from
  // here on they can be reached only through the reply.
  comm::Any reply = comm::Any::Map({
      {"code", 200},
      {"update_relation", updateRelation ? "1" : "0"},
      {"update_userdata", updateUserData ? "1" : "0"},
      {"messages", std::move(messages)},
      {"states", std::move(states)},
      {"statistics", std::move(statistics)},
      {"social_list", std::move(social)},
      {"bUseSSL", config::GetActualSSLEnabled()},
      {"file_mode", false},
  });
  auto compressed = CompressReply(reply);
  if (!compressed) return reply;
  if (auto name = SpillReplyFile(kReplyFileAppFast, compressed->bytes, kLoginReplyFileThreshold)) {
    // The messages travel in the file; the answer keeps the rest.
    comm::Any* inner = reply.Find("messages");
    // The file was written from bytes compressed earlier, so erasing here shortens only the direct
    // answer. The pointer leads into the reply and is last used before Set adds new keys, which
    // could move the entries.
    inner->Erase("message_list");
    inner->Erase("action_list");
    reply.Set("file_mode", true);
    reply.Set("data_filename", *name);
    // Size of the compressed file, not of the decoded text.
    reply.Set("data_size", compressed->bytes.size());
    return FormReply{std::move(reply)};
  }
  return std::move(*compressed);
}

WorkerReply ProcessAppLoginUpdate(const comm::Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t uid = comm::GetUint32Value(body, "uid");
  const std::string ptlver = comm::GetStringValue(body, "ptlver");
  // Inclusive: "13.1.3" itself already gets the newer format.
  const bool current = comm::CompareVersions(ptlver, kSnapshotProtocolVersion) >= 0;

  std::optional<db::OpConn> c(std::in_place, nullptr);  // one connection for the reads
  // A snapshot that cannot be built leaves "base64Data" empty; the answer is still sent with code
  // 200.
  const ReplySnapshot snapshot = RelationSnapshotForReply(uid, current, c->get());
  comm::Any reply = comm::Any::Map({
      {"code", 200},
      {"ptlver", ptlver},
      {"iUserUID", uid},
      {"iAttrVer", config::AttrVer()},
      {"iUserVer", db::GetUserDataVersion(uid, c->get())},
      {"nameColors", NameColorsJSON(c->get())},
      {"bUseSSL", config::GetActualSSLEnabled()},
      {"base64Data", snapshot.base64},
  });
  // Returned before compression, so the connection is not held during work that needs no database.
  c.reset();
  AddFeatureSwitches(reply);
  auto compressed = CompressSnapshotReply(reply, snapshot);
  if (!compressed) return reply;
  // Uses the full login's file prefix and "iVersion" 102, but this map has no "iLoginResult".
  if (auto name = SpillReplyFile(kReplyFileLogin, compressed->bytes, kLoginReplyFileThreshold)) {
    return comm::Any::Map({{"code", 200},
                           {"action", action},
                           {"iVersion", 102},
                           {"fileMode", true},
                           {"fileName", *name},
                           {"fileSize", compressed->bytes.size()},
                           {"bUseSSL", config::GetActualSSLEnabled()}});
  }
  return std::move(*compressed);
}

// The result of the write is dropped, so code 200 says that the request was handled, not that the
// token was stored.
comm::Any ProcessAppTokenUpdate(const comm::Any& body) {
  (void)db::UpdateAppToken(comm::GetUint32Value(body, "uid"), comm::GetStringValue(body, "token"),
                           static_cast<int>(comm::GetIntValue(body, "devtype")));
  return comm::Any::Map({{"code", 200}});
}

// Works by uid alone and, as with the token update, answers 200 even when the delete failed.
comm::Any ProcessAppTokenDelete(const comm::Any& body) {
  (void)db::DeleteAppDevice(comm::GetUint32Value(body, "uid"));
  return comm::Any::Map({{"code", 200}});
}

}  // namespace login
