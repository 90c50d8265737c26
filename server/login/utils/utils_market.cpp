/*
 * Serves the friend actions of market mode: each handler reads ids and texts from the request
 * body, rejects missing ones with 400, applies the configuration and group rules, and only then
 * writes to the database. Connected users are told after the write, through packets that the two
 * transfer functions build and dispatch. The db calls that change rows yield an error, so a
 * negated call means success; on that the friend sets held in the Kernel are changed to follow the
 * stored rows.
 */
#include "server/login/utils/utils_market.h"

#include <string>

#include "server/comm/comm_convert.h"
#include "server/config/config.h"
#include "server/db/dao_login.h"
#include "server/db/dao_market.h"
#include "server/kernel/kernel_push.h"
#include "server/kernel/ptl/ptl_imp_market.h"
#include "server/kernel/user_list.h"
#include "server/login/utils/utils_reply.h"

namespace login {
namespace {

using comm::Any;

// The state a user without a connection is shown in.
constexpr uint8_t kOfflineState = 7;

constexpr std::string_view kBlockedByGroup = "Group members are not allowed to add each other";

// Used for bad parameters: these replies carry no "action", unlike the refusals built by the
// overload below.
Any Error(int code, std::string_view text) { return FailureReply(code, std::nullopt, TextKey::kError, text); }

Any Error(int code, int64_t action, std::string_view text) { return FailureReply(code, action, TextKey::kError, text); }

}  // namespace

// The packet goes to answerUID, the user being asked; transferMarketResponse sends the other way,
// to requestUID.
std::size_t transferMarketRequest(uint32_t eventID, uint32_t answerUID, uint32_t requestUID, std::string_view name,
                                  std::string_view message) {
  kernel::ptl::PtlMarketRequest p;
  p.EventID = eventID;
  p.AnswerUID = answerUID;
  p.RequestUID = requestUID;
  p.RequestName = name;
  p.RequestMessage = message;
  return kernel::DispatchToUserCount(answerUID, p.Pack());
}

std::size_t transferMarketResponse(uint32_t requestUID, uint32_t answerUID, uint8_t state, std::string_view name,
                                   bool allow) {
  kernel::ptl::PtlMarketResponse p;
  p.RequestUID = requestUID;
  p.AnswerUID = answerUID;
  p.AnswerState = state;
  p.Allow = allow;
  p.AnswerName = name;
  return kernel::DispatchToUserCount(requestUID, p.Pack());
}

Any ProcessMarketSearch(const Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const std::string keyword = comm::GetStringValue(body, "keyword");
  if (keyword.empty()) return Error(400, "keyword required");
  // Checked after the keyword, so an empty keyword gives 400 even while requests are forbidden.
  if (config::RegisterForbidAutoAddFriend())
    return Any::Map({{"code", 200}, {"action", action}, {"result", Any::Array()}, {"forbid", true}});
  db::FriendSearchResult found = db::SearchFriend(comm::GetUint32Value(body, "uid"), keyword);
  return Any::Map({{"code", 200},
                   {"action", action},
                   {"result", Any::Map({{"uid", found.uid}, {"name", found.name}})}});
}

Any ProcessMarketRequest(const Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t uid = comm::GetUint32Value(body, "uid");
  const uint32_t answerUID = comm::GetUint32Value(body, "answer_uid");
  const std::string name = comm::GetStringValue(body, "request_name");
  if (uid == 0 || answerUID == 0 || name.empty()) return Error(400, "invalid params");
  if (config::RegisterForbidAutoAddFriend()) return Error(403, action, "管理员已禁止自主添加好友");
  // The rule is tested before anything is stored, so a refused request leaves no event behind.
  // ProcessMarketResponse tests it again, because membership or the rule can change before the
  // answer comes.
  if (db::IsBlockedByGroupBanFriend(uid, answerUID)) return Error(403, action, kBlockedByGroup);

  const std::string message = comm::GetStringValue(body, "request_message");
  // The packet carries the stored row's id as its EventID, so it is sent only when the insert gave
  // a positive id.
  auto iid = db::AddFriendEvent(uid, answerUID, name, message);
  // An offline answerer finds the stored request at its next login.
  if (iid && *iid > 0) transferMarketRequest(static_cast<uint32_t>(*iid), answerUID, uid, name, message);
  return Any::Map({{"code", 200}, {"action", action}});
}

Any ProcessMarketResponse(const Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t ruid = comm::GetUint32Value(body, "ruid");
  const uint32_t auid = comm::GetUint32Value(body, "auid");
  if (ruid == 0 || auid == 0) return Error(400, "invalid params");
  // Only the low byte is kept: 263 (0x107) becomes 7.
  const uint8_t state = static_cast<uint8_t>(comm::GetUint32Value(body, "astate") & 0xFF);
  const std::string name = comm::GetStringValue(body, "aname");
  // Only 1 accepts; another number, such as 2, is a refusal.
  const bool allow = comm::GetUint32Value(body, "allow") == 1;

  // A refusal deletes the stored request and still tells the requester, with Allow false. The 204
  // is the reply's "code" field.
  if (!allow) {
    (void)db::DelFriendEvent(ruid, auid);
    transferMarketResponse(ruid, auid, state, name, false);
    return Any::Map({{"code", 204}, {"action", action}});
  }
  // Here the stored request is dropped too, but the requester gets no packet; only the answerer
  // sees the 403.
  if (db::IsBlockedByGroupBanFriend(ruid, auid)) {
    (void)db::DelFriendEvent(ruid, auid);
    return Error(403, action, kBlockedByGroup);
  }
  // The Kernel's sets change only when the row was written, which keeps them in step with the
  // database. Afterwards the events of both directions are deleted, since two users may have asked
  // each other.
  if (!db::AddFriendNode(ruid, auid)) kernel::UpdateFriendRelation(ruid, {auid}, true, false, "");
  (void)db::DelFriendEvent(ruid, auid);
  (void)db::DelFriendEvent(auid, ruid);
  transferMarketResponse(ruid, auid, state, name, true);
  (void)db::IncrementUserDataVersion({ruid, auid});
  // The requester's state as the Kernel knows it now.
  uint8_t rstate = kernel::IsUserOnline(ruid) ? kernel::UserList().GetUserState(ruid) : kOfflineState;
  // Each side learns the other's state: the requester from AnswerState in the packet, the answerer
  // from rstate here.
  return Any::Map({{"code", 200}, {"action", action}, {"ruid", ruid}, {"rstate", rstate}});
}

Any ProcessMarketDelete(const Any& body) {
  const int64_t action = comm::GetIntValue(body, "action");
  const uint32_t uid = comm::GetUint32Value(body, "uid");
  const uint32_t friendUID = comm::GetUint32Value(body, "friend");
  if (uid == 0 || friendUID == 0) return Error(400, "invalid params");
  // One direction goes, in the database and in uid's cached set alike; the
  // friend's own row (and set) still names uid.
  if (!db::DelFriendNode(uid, friendUID)) {
    // Runs only after the row is gone, so the cached set never drops a friend the database still
    // lists for uid.
    kernel::UserList().UpdateFriend(uid, friendUID, false);
    (void)db::IncrementUserDataVersion({uid, friendUID});
  }
  return Any::Map({{"code", 200}, {"action", action}});
}

}  // namespace login
