/*
 * Takes chat messages and later actions on them (recall, edit, delete) from request bodies, writes
 * them to the database and passes them on as binary packets to the users' open connections. A new
 * message is checked, claimed against duplicates, stored, and only then packed and dispatched,
 * because the packet carries the id that storing gives. When no connection takes it, a one-to-one
 * receiver may get a push notification; in groups only mentioned users do. Actions take a similar
 * path through one Action record that the group rules may rewrite first. Group delivery shares a
 * member cache that is filled on demand.
 */
#include "server/login/utils/utils_chat.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "platform/crypto/crypto.h"
#include "server/comm/comm.h"
#include "server/comm/comm_convert.h"
#include "server/comm/comm_log.h"
#include "server/comm/comm_textfmt.h"
#include "server/config/config.h"
#include "server/db/dao_activity.h"
#include "server/db/dao_cloud.h"
#include "server/db/dao_group.h"
#include "server/db/dao_market.h"
#include "server/db/dao_message_group.h"
#include "server/db/dao_message_user.h"
#include "server/kernel/kernel_push.h"
#include "server/kernel/online_stats.h"
#include "server/kernel/ptl/ptl_imp_cmd.h"
#include "server/kernel/user_list.h"
#include "server/login/utils/utils_chat_dedup.h"
#include "server/login/utils/utils_jobs.h"
#include "server/login/utils/utils_reply.h"
#include "server/push/push.h"
#include "server/stats/stats.h"
#include "server/webhook/webhook.h"

namespace login {
namespace {

constexpr std::string_view kModule = "chat";
// A one-to-one message whose data_action has this value is pushed with the mute flag set; mention
// pushes pass false.
constexpr uint32_t kDataActionMute = 6;
constexpr uint32_t kStatusSent = 2;
constexpr std::string_view kMentionAll = "all";
// This is the largest 32-bit number, so ParseUint would accept it as a plain uid. IsMentionAll
// therefore has to be tested before a field is parsed.
constexpr std::string_view kMentionAllUID = "4294967295";

uint32_t NowUnix32() {
  using namespace std::chrono;
  // Seconds since 1970 fit in 32 unsigned bits until the year 2106.
  return static_cast<uint32_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

// A save can also fail by giving id 0 without an error, and then the log line shows "<nil>".
std::string ErrText(const comm::Error& err) { return err ? err.Text() : "<nil>"; }

// Splits at every "+" and ","; the fields trimmed (empty ones kept).
std::vector<std::string_view> MentionFields(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    // When no separator is left, sep is npos and substr takes the whole rest, so the last field is
    // pushed before the return. "5, 7+" gives "5", "7" and "". The views point into the caller's
    // text, which must outlive them.
    std::size_t sep = text.find_first_of("+,");
    out.push_back(comm::TrimSpace(text.substr(0, sep)));
    if (sep == std::string_view::npos) return out;
    text.remove_prefix(sep + 1);
  }
}

bool IsMentionAll(std::string_view field) { return field == kMentionAll || field == kMentionAllUID; }

comm::Any Refuse(int64_t action, std::string_view error) { return FailureReply(403, action, TextKey::kError, error); }

// An empty error logs nothing. A real one is logged and goes no further, so the caller carries on
// with its next step.
void LogFailure(std::string_view op, const comm::Error& err) {
  if (err) comm::LogError(kModule, fmt::format("{} 失败: {}", op, err));
}

}  // namespace

// ---------------------------------------------------------------- mentions

std::vector<uint32_t> splitMentionUIDs(std::string_view text) {
  // Keeps order and duplicates, and drops what is not a uid: "5, x, 0, all+7" gives 5 and 7, since
  // x does not parse, 0 is no user and "all" is handled by the callers.
  std::vector<uint32_t> out;
  for (std::string_view f : MentionFields(text)) {
    if (f.empty() || IsMentionAll(f)) continue;
    comm::UintParse p = comm::ParseUint(f, 10, 32);
    if (p.ok && p.value != 0) out.push_back(static_cast<uint32_t>(p.value));
  }
  return out;
}

// The result has one of three forms: empty, "all", or uids joined by "+". From a sender who may
// name everyone, "5,all" becomes "all"; from one who may not, it becomes "5". " 5, 7" becomes
// "5+7". ProcessMentionPush relies on this form when it compares the whole string with "all".
std::string normalizeMention(uint32_t groupGID, uint32_t sendUID, std::string_view text) {
  text = comm::TrimSpace(text);
  if (text.empty()) return {};
  for (std::string_view f : MentionFields(text)) {
    if (!IsMentionAll(f)) continue;
    // The manager lookup runs only when the feature limits "all" to managers; otherwise the first
    // test already settles it.
    if (!config::FeatureMentionAllManagerOnly() || db::IsGroupManager(groupGID, sendUID)) {
      return std::string(kMentionAll);
    }
    break;  // everyone may not be named by this sender; the uids stay
  }
  std::string out;
  for (uint32_t uid : splitMentionUIDs(text)) {
    if (!out.empty()) out += '+';
    out += std::to_string(uid);
  }
  return out;
}

// A group ban silences only members whose role is 0; other roles may still speak. The role is
// looked up only when the group is banned.
bool isGroupBanSpeakFor(uint32_t groupGID, uint32_t uid) {
  return db::IsGroupBanSpeak(groupGID) && db::GetGroupMemberRole(groupGID, uid) == 0;
}

// ---------------------------------------------------------------- delivery

protocol::Frame BuildDataClientPacket(uint32_t clientMID, uint32_t groupGID, uint32_t sendUID, uint32_t recvUID,
                                      uint64_t refMID, uint64_t serverMID, uint32_t sendTime, uint32_t sendPost,
                                      uint32_t recvPost, std::string_view content, std::string_view mention) {
  // The order and width of these writes are the wire layout, so a reader must take the fields in
  // the same way. sendTime is 32 bits here but takes 64 in the packet. Group messages carry 0 in
  // both post fields, one-to-one messages carry 0 as groupGID.
  protocol::Packet p = protocol::NewPacket(kernel::ptl::kCmdData);
  p.WriteUint16(kernel::ptl::kCodeOK);
  p.WriteUint32(clientMID);
  p.WriteUint32(groupGID);
  p.WriteUint32(sendUID);
  p.WriteUint32(recvUID);
  p.WriteUint64(refMID);
  p.WriteUint64(serverMID);
  p.WriteUint64(sendTime);
  p.WriteUint32(sendPost);
  p.WriteUint32(recvPost);
  p.WriteString(content);
  p.WriteString(mention);
  return p.PackBytes();
}

void SendPushNotification(uint32_t sendUID, uint32_t recvUID, std::string text, bool mute) {
  push::GetPushService().Push(sendUID, recvUID, std::move(text), mute);
}

// Tries the cache first and counts an empty cached list as a miss, so such a group is loaded
// again. No value means that the load failed, the group has no members, or the cache gave nothing
// back after the store; callers must test for it.
std::optional<kernel::GroupMembers> getGroupMembersWithLoad(uint32_t groupGID) {
  if (auto cached = kernel::GetGroupMembersFromCache(groupGID); cached && !cached->members.empty()) return cached;
  auto loaded = db::LoadGroupMembers(groupGID);
  if (!loaded) {
    comm::LogError(kModule, fmt::format("加载群 {} 成员失败: {}", groupGID, loaded.error()));
    return std::nullopt;
  }
  if (loaded->members.empty()) return std::nullopt;
  kernel::SetGroupMembersToCache(groupGID, loaded->members, loaded->muted);
  // Read back from the cache so that callers get the cached form, the same as on a hit.
  return kernel::GetGroupMembersFromCache(groupGID);
}

void forwardUserMessage(uint32_t sendUID, uint32_t recvUID, uint32_t socketID, uint64_t serverMID,
                        const protocol::Frame& packet, const std::string& pushtext, uint32_t dataAction) {
  (void)serverMID;
  // A packet too large to frame is not sent; receivers get the message by sync.
  if (packet) {
    // received covers the receiver's connections, echoed the sender's own except the one that sent
    // the message. With two receiver connections and one further sender connection, 3 outbound
    // packets are recorded.
    std::size_t received = kernel::DispatchToUserCount(recvUID, packet);
    std::size_t echoed = kernel::DispatchToUserExcept(sendUID, socketID, packet);
    if (received + echoed > 0) stats::RecordOutboundN(static_cast<int64_t>(received + echoed));
    // Only the receiver's count decides this: an echo to the sender's other connections does not
    // make the receiver online.
    if (received == 0) {
      stats::RecordOffline();
      if (!pushtext.empty()) {
        // The client sends the push text as base64. Text that does not decode is logged and not
        // pushed, while ProcessMentionPush falls back to the raw text.
        if (auto text = platform::crypto::Base64Decode(pushtext)) {
          SendPushNotification(sendUID, recvUID, std::move(*text), dataAction == kDataActionMute);
        } else {
          comm::LogError(kModule, fmt::format("pushText base64解码失败: sendUID={}, recvUID={}, err=illegal base64 data",
                                              sendUID, recvUID));
        }
      }
    }
  }
  // Stands outside the packet test, so the webhook hears of a message that was too large to frame
  // as well. The last argument is the group, 0 for one-to-one.
  if (webhook::Enabled()) webhook::QueueMessage(sendUID, recvUID, 0);
}

void forwardGroupMessage(uint32_t groupGID, uint32_t sendUID, uint32_t socketID, const protocol::Frame& packet,
                         const std::string& mention, const std::string& pushtext) {
  if (packet) {
    auto members = getGroupMembersWithLoad(groupGID);
    if (!members) {
      comm::LogWarn(kModule, fmt::format("群 {} 成员列表为空", groupGID));
      return;
    }
    // The sender and its socket are passed so that the sending connection gets no copy, and the
    // muted set goes along for the dispatcher to apply.
    kernel::DispatchCounts n =
        kernel::DispatchToUsersMap(members->members, sendUID, socketID, &members->muted, packet);
    if (n.delivered > 0) stats::RecordOutboundN(static_cast<int64_t>(n.delivered));
    if (n.offline > 0) stats::RecordOfflineN(static_cast<int64_t>(n.offline));
    // Without a mention, offline members are only counted and get no push. The job runs after this
    // function may have returned, so it captures copies of both strings and not the references.
    if (!mention.empty() && !pushtext.empty()) {
      // Only notifications: a full queue may drop them.
      SubmitChatJob([groupGID, sendUID, mention, pushtext] { ProcessMentionPush(groupGID, sendUID, mention, pushtext); },
                    comm::WhenFull::kDrop);
    }
  }
  if (webhook::Enabled()) webhook::QueueMessage(sendUID, 0, groupGID);
}

// Runs on the job queue, so whether a user is online is decided when the job runs, not when the
// message was sent. The sender is skipped even if it mentions itself.
void ProcessMentionPush(uint32_t groupGID, uint32_t sendUID, const std::string& mention, const std::string& pushtext) {
  if (mention.empty()) return;
  // Text that is not valid base64 is used as it came.
  std::string text = platform::crypto::Base64Decode(pushtext).value_or(pushtext);
  if (mention == kMentionAll) {
    auto members = getGroupMembersWithLoad(groupGID);
    if (!members) return;
    for (uint32_t uid : members->members) {
      if (uid != sendUID && !kernel::IsUserOnline(uid)) SendPushNotification(sendUID, uid, text, false);
    }
    return;
  }
  for (uint32_t uid : splitMentionUIDs(mention)) {
    if (uid != sendUID && !kernel::IsUserOnline(uid)) SendPushNotification(sendUID, uid, text, false);
  }
}

// ---------------------------------------------------------------- sending

comm::Any ProcessKernelData(const comm::Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t clientMID = comm::GetUint32Value(body, "client_mid");
  // Names the connection the request came from; forwarding leaves it out, because that client
  // learns the result from the reply.
  const uint32_t socketID = comm::GetUint32Value(body, "socket_id");
  const uint32_t groupGID = comm::GetUint32Value(body, "group_gid");
  const uint32_t sendUID = comm::GetUint32Value(body, "send_uid");
  const uint32_t recvUID = comm::GetUint32Value(body, "recv_uid");
  const uint64_t refMID = comm::GetUint64Value(body, "ref_mid");
  const uint32_t dataAction = comm::GetUint32Value(body, "data_action");
  const std::string pushtext = comm::GetStringValue(body, "pushtext");
  const std::string content = comm::GetStringValue(body, "content");
  const std::string mentionUIDs = comm::GetStringValue(body, "mention_uids");
  const std::string fileName = comm::GetStringValue(body, "file_name");
  const std::string fileHash = comm::GetStringValue(body, "file_hash");
  const uint64_t fileSize = comm::GetUint64Value(body, "file_size");

  // Applies in market mode to one-to-one messages between users who are not friends. The cheap
  // tests stand first, so the database is asked only when they hold.
  if (groupGID == 0 && config::IsMarketMode() && !db::IsFriend(sendUID, recvUID) &&
      db::IsBlockedByGroupBanFriend(sendUID, recvUID)) {
    return comm::Any::Map({{"code", 403},
                           {"action", action},
                           {"client_mid", clientMID},
                           {"group_gid", 0},
                           {"recv_uid", recvUID},
                           {"reason", "ban_friend"},
                           {"error", "Group members are not allowed to message each other"}});
  }
  // Like the refusal above, this comes before the dedup claim. A refused message leaves no key
  // behind, and the same client_mid can be sent again once the ban is lifted.
  if (groupGID != 0 && isGroupBanSpeakFor(groupGID, sendUID)) {
    return comm::Any::Map({{"code", 403},
                           {"action", action},
                           {"client_mid", clientMID},
                           {"group_gid", groupGID},
                           {"recv_uid", recvUID},
                           {"reason", "ban_speak"},
                           {"error", "This group is muted"}});
  }

  // From the claim on, every way out before the message is stored (a failure
  // reply or an exception) gives the key up again.
  DedupClaim claim;
  // A client_mid of 0 turns duplicate detection off, and claim then stays in its default state.
  if (clientMID != 0) {
    dedupKey key = makeDedupKey(sendUID, clientMID, groupGID, recvUID, content);
    // The key covers sender, client_mid, group, receiver and content. If it is already taken, this
    // request is a repeat: it is answered from the existing entry and nothing is stored or
    // forwarded a second time.
    auto [entry, claimed] = dedupAcquire(key);
    if (!claimed) return dedupReplay(entry, key, action);
    claim = DedupClaim(DedupTableOf(), key, std::move(entry));
  }

  const uint32_t sendTime = NowUnix32();
  uint64_t serverMID = 0;
  uint32_t sendPost = 0, recvPost = 0;
  if (groupGID != 0) {
    // The cleaned form is what gets stored, sent in the packet and used for pushes. One-to-one
    // messages put mention_uids into the packet as received.
    const std::string mention = normalizeMention(groupGID, sendUID, mentionUIDs);
    auto mid = db::SaveGroupMessageData(groupGID, sendUID, content, mention, sendTime, refMID);
    // An id of 0 counts as a failed save even when no error came with it.
    if (!mid || *mid == 0) {
      comm::LogError(kModule, fmt::format("保存群消息失败: {}", ErrText(mid ? comm::Error() : mid.error())));
      return comm::Any::Map({{"code", 500}, {"error", "save failed"}});
    }
    serverMID = *mid;
    // Must follow the save at once: from here a repeat gets this id, and trouble in the steps
    // below no longer frees the key, which would let a retry store the message twice. The zeros
    // are the post numbers, which group messages do not have.
    claim.Complete(serverMID, 0, 0);
    stats::RecordInbound();
    stats::RecordGroupChat();
    kernel::UserActive(sendUID);
    db::RecordUserMessage(sendUID);
    forwardGroupMessage(groupGID, sendUID, socketID,
                        BuildDataClientPacket(clientMID, groupGID, sendUID, recvUID, refMID, serverMID, sendTime, 0, 0,
                                              content, mention),
                        mention, pushtext);
  } else {
    // Sender and receiver each get a number of their own for the same message, and both are needed
    // before it can be stored. A 0 from either call means that none could be given.
    sendPost = db::GetNextPostMID(sendUID);
    recvPost = db::GetNextPostMID(recvUID);
    if (sendPost == 0 || recvPost == 0) {
      comm::LogError(kModule, fmt::format("post_mid 分配失败: send_uid={}, recv_uid={}", sendUID, recvUID));
      return comm::Any::Map({{"code", 500}, {"action", action}, {"error", "postmid alloc failed"}});
    }
    // The receiver's status row is committed with the message, before
    // anyone hears of it: a read report or a recall can follow the reply at
    // once, and an update that finds no row would lose its bit.
    comm::Error statusErr;
    auto mid = db::StoreUserMessage(sendUID, recvUID, sendPost, recvPost, content, sendTime, refMID, kStatusSent,
                                    &statusErr);
    if (!mid || *mid == 0) {
      comm::LogError(kModule, fmt::format("保存用户消息失败: {}", ErrText(mid ? comm::Error() : mid.error())));
      return comm::Any::Map({{"code", 500}, {"error", "save failed"}});
    }
    serverMID = *mid;
    claim.Complete(serverMID, sendPost, recvPost);
    stats::RecordInbound();
    stats::RecordSingleChat();
    kernel::UserActive(sendUID);
    db::RecordUserMessage(sendUID);
    // The message already has its id here, so a status error is only logged and the client still
    // gets its success reply.
    LogFailure("SaveUserMessageStatus", statusErr);
    forwardUserMessage(sendUID, recvUID, socketID, serverMID,
                       BuildDataClientPacket(clientMID, 0, sendUID, recvUID, refMID, serverMID, sendTime, sendPost,
                                             recvPost, content, mentionUIDs),
                       pushtext, dataAction);
  }

  // A file in a one-to-one message enters both users' cloud boxes; a group
  // message has no single receiver to give it to.
  if (!fileHash.empty() && fileSize != 0 && groupGID == 0 && recvUID != 0) {
    // With a full queue this runs on the request's thread, so the file entry is not dropped the
    // way a mention push may be.
    SubmitChatJob([sendUID, recvUID, fileName, fileHash, fileSize] {
      (void)db::AddFileToSendRecvBox(sendUID, recvUID, fileName, fileHash, fileSize);
    }, comm::WhenFull::kRunOnCaller);
  }

  // For a group message send_post and recv_post are 0, and server_mid alone identifies it.
  return comm::Any::Map({{"code", 200},
                         {"action", action},
                         {"server_mid", serverMID},
                         {"client_mid", clientMID},
                         {"group_gid", groupGID},
                         {"send_uid", sendUID},
                         {"recv_uid", recvUID},
                         {"send_post", sendPost},
                         {"recv_post", recvPost}});
}

// ---------------------------------------------------------------- actions

protocol::Frame BuildMessageActionPacket(uint32_t userUID, uint32_t groupGID, uint64_t serverMID, uint32_t sendUID,
                                         uint32_t recvUID, uint32_t sendPost, uint32_t recvPost, uint32_t status,
                                         bool bothSides, std::string_view content) {
  // As in BuildDataClientPacket, the order and width of the writes are the wire layout. bothSides
  // tells the client whether the action holds for everyone or only for the acting user.
  protocol::Packet p = protocol::NewPacket(kernel::ptl::kCmdAction);
  p.WriteUint16(kernel::ptl::kCodeOK);
  p.WriteUint32(userUID);
  p.WriteUint32(groupGID);
  p.WriteUint64(serverMID);
  p.WriteUint32(sendUID);
  p.WriteUint32(recvUID);
  p.WriteUint32(sendPost);
  p.WriteUint32(recvPost);
  p.WriteUint32(status);
  p.WriteBool(bothSides);
  p.WriteString(content);
  return p.PackBytes();
}

namespace {

// Filled from the request by ProcessMessageAction. CheckGroupRules may then change sendUID,
// otherSide, managerMarker and content, so it has to run before the handlers, which only read the
// record.
struct Action {
  int64_t action = 0;
  // After the swap in ProcessMessageAction, sendPost belongs to sendUID and recvPost to recvUID. A
  // receiver's request with send_post 40 and recv_post 12 ends up as sendPost 12 and recvPost 40.
  uint32_t socketID = 0, userUID = 0, groupGID = 0, sendUID = 0, recvUID = 0, sendPost = 0, recvPost = 0;
  uint32_t status = 0;
  uint64_t serverMID = 0;
  bool otherSide = false;
  bool managerMarker = false;  // a manager's delete in manager-only mode
  std::string content;
};

// The group rules; a refusal reply, or nothing when the action may go on.
std::optional<comm::Any> CheckGroupRules(Action& a) {
  // The sender found in the database replaces the send_uid from the request, because the ownership
  // tests below, the status update and the packet use this field.
  if (uint32_t stored = db::GetGroupMessageSender(a.groupGID, a.serverMID); stored != 0) a.sendUID = stored;
  if (a.status == kActionRecall || a.status == kActionEdit) {
    if (a.userUID != a.sendUID) return Refuse(a.action, "only the sender can recall or edit");
    // A recall stays allowed in a muted group.
    if (a.status == kActionEdit && isGroupBanSpeakFor(a.groupGID, a.userUID)) {
      return comm::Any::Map(
          {{"code", 403}, {"action", a.action}, {"reason", "ban_speak"}, {"error", "This group is muted"}});
    }
    return std::nullopt;
  }
  const bool manager = db::IsGroupManager(a.groupGID, a.userUID);
  // In this mode a group delete is for managers only and holds for everyone, whatever other_side
  // said. Manager 12 gets the content "mgrdel:12", which goes into both the history row and the
  // packet.
  if (config::FeatureGroupDeleteManagerOnly()) {
    if (!manager) return Refuse(a.action, "only group owner or managers can delete group messages");
    a.otherSide = true;
    a.managerMarker = true;
    a.content = fmt::format("mgrdel:{}", a.userUID);
    return std::nullopt;
  }
  // Outside manager-only mode, a member may delete for itself without further rights; deleting for
  // everyone takes the sender or a manager.
  if (a.otherSide && a.userUID != a.sendUID && !manager) {
    return Refuse(a.action, "only the sender, group owner or managers can delete for everyone");
  }
  // A plain delete has no content, so text that came with the request is kept out of the packet.
  a.content.clear();
  return std::nullopt;
}

// A group action for everyone: every unmuted member and the acting user's
// other connections.
void SendToGroup(const Action& a, const protocol::Frame& packet) {
  if (!packet) return;
  if (auto members = getGroupMembersWithLoad(a.groupGID)) {
    kernel::DispatchToUsersMap(members->members, a.userUID, a.socketID, &members->muted, packet);
  }
}

// A one-to-one action for both sides: every connection of the other party
// and the acting side's connections except socketID.
void SendToBothSides(const Action& a, const protocol::Frame& packet) {
  if (!packet) return;
  // A user who is not the sender is taken to be the receiver. The other party gets the packet on
  // all connections, the acting side on all but the one that made the request.
  if (a.userUID != a.sendUID) {
    kernel::DispatchToUser(a.sendUID, packet);
    kernel::DispatchToUserExcept(a.recvUID, a.socketID, packet);
  } else {
    kernel::DispatchToUser(a.recvUID, packet);
    kernel::DispatchToUserExcept(a.sendUID, a.socketID, packet);
  }
}

// Used for a delete that concerns only this user, whose other connections have to follow it.
void SendToActingUser(const Action& a, const protocol::Frame& packet) {
  if (packet) kernel::DispatchToUserExcept(a.userUID, a.socketID, packet);
}

protocol::Frame ActionPacket(const Action& a, bool bothSides) {
  const bool group = a.groupGID != 0;
  // The post fields have 32 bits, so a group action puts the low half of the message id there:
  // 4294967301 becomes 5. The full id travels in its own field.
  const uint32_t low = static_cast<uint32_t>(a.serverMID);
  return BuildMessageActionPacket(a.userUID, a.groupGID, a.serverMID, a.sendUID, a.recvUID, group ? low : a.sendPost,
                                  group ? low : a.recvPost, a.status, bothSides, a.content);
}

void RecallOrDelete(const Action& a) {
  // A recall holds for both sides even without other_side; a delete does so only with it. This
  // flag picks the history row, the packet flag and who receives the packet.
  const bool both = a.status == kActionRecall || a.otherSide;
  const std::vector<uint64_t> mids{a.serverMID};
  if (a.groupGID != 0) {
    LogFailure("UpdateGroupMessageStatus", db::UpdateGroupMessageStatus(mids, a.groupGID, a.sendUID, a.status));
    // Owner 0 marks a row that holds for the whole group; a delete for oneself is stored under the
    // acting user's uid.
    LogFailure("SaveMessageActionHistory",
               db::SaveMessageActionHistory(db::kFlagTypeGroup, a.groupGID, both ? 0 : a.userUID, a.sendPost,
                                            a.status, a.managerMarker ? a.content : ""));
    protocol::Frame packet = ActionPacket(a, both);
    both ? SendToGroup(a, packet) : SendToActingUser(a, packet);
    return;
  }
  // Only an action for both sides touches the message status. A one-sided delete writes just a
  // history row under the acting party's uid and own post number, so the other party keeps the
  // message.
  if (both) {
    LogFailure("UpdateUserMessageStatus", db::UpdateUserMessageStatus(mids, a.sendUID, a.recvUID, a.status));
    LogFailure("SaveMessageActionHistoryEx",
               db::SaveMessageActionHistoryEx(db::kFlagTypeUser, a.sendUID, a.sendPost, a.recvUID, a.recvPost,
                                              a.status, ""));
  } else if (a.userUID == a.sendUID) {
    LogFailure("SaveMessageActionHistory",
               db::SaveMessageActionHistory(db::kFlagTypeUser, a.sendUID, 0, a.sendPost, a.status, ""));
  } else {
    LogFailure("SaveMessageActionHistory",
               db::SaveMessageActionHistory(db::kFlagTypeUser, a.recvUID, 0, a.recvPost, a.status, ""));
  }
  protocol::Frame packet = ActionPacket(a, both);
  both ? SendToBothSides(a, packet) : SendToActingUser(a, packet);
}

// Sets the status, replaces the stored text and adds a history row with the new text, then sends
// the packet. An edit goes to everyone concerned in any case; otherSide only sets the flag inside
// the packet.
void Edit(const Action& a) {
  const std::vector<uint64_t> mids{a.serverMID};
  if (a.groupGID != 0) {
    LogFailure("UpdateGroupMessageStatus", db::UpdateGroupMessageStatus(mids, a.groupGID, a.sendUID, kActionEdit));
    LogFailure("UpdateGroupMessageContent", db::UpdateGroupMessageContent(a.groupGID, a.serverMID, a.content));
    LogFailure("SaveMessageActionHistory", db::SaveMessageActionHistory(db::kFlagTypeGroup, a.groupGID, 0,
                                                                        a.sendPost, kActionEdit, a.content));
    SendToGroup(a, ActionPacket(a, a.otherSide));
    return;
  }
  LogFailure("UpdateUserMessageStatus", db::UpdateUserMessageStatus(mids, a.sendUID, a.recvUID, kActionEdit));
  LogFailure("UpdateUserMessageContent", db::UpdateUserMessageContent(a.serverMID, a.content));
  LogFailure("SaveMessageActionHistoryEx",
             db::SaveMessageActionHistoryEx(db::kFlagTypeUser, a.sendUID, a.sendPost, a.recvUID, a.recvPost,
                                            kActionEdit, a.content));
  SendToBothSides(a, ActionPacket(a, a.otherSide));
}

}  // namespace

comm::Any ProcessMessageAction(const comm::Any& body) {
  Action a;
  a.action = comm::GetIntValue(body, "action");
  a.socketID = comm::GetUint32Value(body, "socket_id");
  a.userUID = comm::GetUint32Value(body, "user_uid");
  a.groupGID = comm::GetUint32Value(body, "group_gid");
  a.serverMID = comm::GetUint64Value(body, "server_mid");
  a.sendUID = comm::GetUint32Value(body, "send_uid");
  a.recvUID = comm::GetUint32Value(body, "recv_uid");
  a.sendPost = comm::GetUint32Value(body, "send_post");
  a.recvPost = comm::GetUint32Value(body, "recv_post");
  a.status = comm::GetUint32Value(body, "sync_status");
  a.otherSide = comm::GetBoolValue(body, "other_side");
  a.content = comm::GetStringValue(body, "content");

  kernel::UserActive(a.userUID);
  // The receiver acts with the numbers the other way round.
  if (a.groupGID == 0 && a.userUID != 0 && a.userUID == a.recvUID) std::swap(a.sendPost, a.recvPost);

  // A status outside these three skips the group rules and both handlers, so nothing is changed
  // and the reply is still 200.
  const bool known = a.status == kActionRecall || a.status == kActionEdit || a.status == kActionDelete;
  if (a.groupGID != 0 && known) {
    if (auto refusal = CheckGroupRules(a)) return *refusal;
  }
  // Has to come after CheckGroupRules, which sets managerMarker: a manager's delete in
  // manager-only mode goes through even when delete_both is off.
  if (a.status == kActionDelete && a.otherSide && !a.managerMarker && !config::FeatureDeleteBoth()) {
    return Refuse(a.action, "feature delete_both disabled");
  }
  if (a.status == kActionEdit && !config::FeatureEditMsg()) return Refuse(a.action, "feature edit_msg disabled");

  if (a.status == kActionRecall || a.status == kActionDelete) {
    RecallOrDelete(a);
  } else if (a.status == kActionEdit) {
    Edit(a);
  }
  return comm::Any::Map({{"code", 200}, {"action", a.action}, {"server_mid", a.serverMID}});
}

// The update is handed to the job queue, so the 200 says that the request was taken, not that a
// message was found or changed. Any status other than kActionContentSync changes nothing.
comm::Any ProcessMessageActionSync(const comm::Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t groupGID = comm::GetUint32Value(body, "group_gid");
  const uint32_t sendUID = comm::GetUint32Value(body, "send_uid");
  const uint32_t recvUID = comm::GetUint32Value(body, "recv_uid");
  const uint32_t postMID = comm::GetUint32Value(body, "post_mid");
  const uint32_t status = comm::GetUint32Value(body, "status");
  std::string content = comm::GetStringValue(body, "content");
  if (status == kActionContentSync) {
    // Stored data: a full queue runs the update on this request's thread.
    SubmitChatJob([groupGID, sendUID, recvUID, postMID, content = std::move(content)] {
      // group_gid only selects which side post_mid belongs to; the other side is passed as 0. With
      // group_gid 0 and post_mid 40 the lookup uses sendPost 0 and recvPost 40.
      const uint32_t sendPost = groupGID != 0 ? postMID : 0;
      const uint32_t recvPost = groupGID != 0 ? 0 : postMID;
      auto mid = db::GetUserMessageMID(sendUID, recvUID, sendPost, recvPost);
      if (!mid || *mid == 0) {
        comm::LogWarn(kModule, fmt::format("GetUserMessageMID 未找到消息: send_uid={}, recv_uid={}, send_post={}, recv_post={}",
                                           sendUID, recvUID, sendPost, recvPost));
        return;
      }
      // The two updates do not depend on each other: if the content update fails, that is logged
      // and the status is still written.
      if (comm::Error err = db::UpdateUserMessageContent(*mid, content)) {
        comm::LogError(kModule, fmt::format("UpdateUserMessageContent 失败: mid={}, err={}", *mid, err));
      }
      if (comm::Error err = db::UpdateUserMessageStatus({*mid}, sendUID, recvUID, kActionContentSync)) {
        comm::LogError(kModule, fmt::format("UpdateUserMessageStatus 失败: mid={}, err={}", *mid, err));
      }
    }, comm::WhenFull::kRunOnCaller);
  }
  return comm::Any::Map({{"code", 200}, {"action", action}});
}

}  // namespace login
