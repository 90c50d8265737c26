/*
 * Gives the Kernel its database work: message status, group loading, data versions and login
 * checks. Failures come back as plain values the Kernel can act on, such as version 0.
 */
#include "server/login/utils/utils_kernel.h"

#include <unordered_map>

#include "server/comm/comm_log.h"
#include "server/db/dao_group.h"
#include "server/db/dao_login.h"
#include "server/db/dao_message_group.h"
#include "server/db/dao_message_user.h"
#include "server/db/dao_user.h"
#include "server/kernel/group_list.h"
#include "server/kernel/kernel_push.h"
#include "server/kernel/ptl/ptl_imp_login.h"
#include "server/kernel/ptl/ptl_imp_status.h"

namespace login {

void updateMessageStatus(uint8_t kind, uint32_t gid, uint32_t reporterUID, uint32_t status,
                         const std::vector<kernel::MidSendUIDPair>& entries) {
  if (entries.empty()) return;
  if (kind == kernel::ptl::kStatusKindGroup) {
    // A group's messages are found by gid, so one update covers all ids whoever sent them.
    std::vector<uint64_t> mids;
    mids.reserve(entries.size());
    for (const auto& e : entries) mids.push_back(e.MID);
    (void)db::UpdateGroupMessageStatus(mids, gid, reporterUID, status);
    return;
  }
  // A one-to-one status row is found by its sender, so each sender's ids go
  // in one update of their own.
  std::vector<uint32_t> senders;
  // Entries (5, sender 7), (6, sender 9), (8, sender 7) become 7: [5, 8] and 9: [6], two updates.
  // `senders` keeps the order of first appearance, which the map does not.
  std::unordered_map<uint32_t, std::vector<uint64_t>> bySender;
  for (const auto& e : entries) {
    auto [it, fresh] = bySender.try_emplace(e.SendUID);
    if (fresh) senders.push_back(e.SendUID);
    it->second.push_back(e.MID);
  }
  for (uint32_t sender : senders) (void)db::UpdateUserMessageStatus(bySender[sender], sender, reporterUID, status);
}

void loadGroupAndSend(uint32_t gid, const protocol::Frame& frame, uint32_t skipUID, uint32_t skipConnID,
                      bool excludeMuted) {
  auto loaded = db::LoadGroupMembers(gid);
  if (!loaded || loaded->members.empty()) return;
  // Caches the full membership before sending, muted members included; leaving them out concerns
  // only this dispatch.
  kernel::SetGroupMembersToCache(gid, loaded->members, loaded->muted);
  kernel::UIDSet muted;
  if (excludeMuted) muted.insert(loaded->muted.begin(), loaded->muted.end());
  // A null set means nobody is left out for muting.
  kernel::DispatchToUsers(loaded->members, skipUID, skipConnID, muted.empty() ? nullptr : &muted, frame);
}

uint32_t raiseUserAver(uint32_t uid) {
  auto v = db::IncrementUserAver(uid);
  if (v) return *v;
  comm::Logf("IncrementUserAver error: {}", v.error().Text());
  return 0;
}

uint32_t raiseGroupAver(uint32_t gid) {
  auto v = db::IncrementGroupAver(gid);
  if (v) return *v;
  comm::Logf("IncrementGroupAver error: {}", v.error().Text());
  return 0;
}

// Unlike the raise functions, hands the error on beside the 0, so the caller can tell a failed
// read from a version.
kernel::AverResult loadUserAver(uint32_t uid) {
  auto v = db::GetUserAver(uid);
  if (v) return {*v, {}};
  return {0, v.error()};
}

bool userLoginMultiple(uint32_t uid) { return db::GetUserLoginPermission(uid).LoginMultiple; }

// A missing, disabled or pending account is refused with a reason code. A failed lookup also
// refuses, but with reason 0, since it says nothing about the account.
kernel::LoginAllowed userLoginAllowed(uint32_t uid) {
  switch (db::AccountLoginState(uid)) {
    case db::AccountState::Allowed:
      return {true, 0};
    case db::AccountState::Missing:
    case db::AccountState::Disabled:
    case db::AccountState::Pending:
      return {false, kernel::ptl::kOfflineRefused};
    case db::AccountState::Error:
      break;
  }
  return {false, 0};
}

}  // namespace login
