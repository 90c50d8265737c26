// The Kernel's hooks: function values that the Login service installs at
// start-up, before the Kernel starts, and that the Kernel calls where it needs
// stored data. They are written once and only read afterwards. An empty slot
// is skipped with the documented default.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/comm/comm_error.h"
#include "server/kernel/ptl/ptl_imp_status.h"
#include "server/protocol/ptl_protocol.h"

namespace kernel {

using MidSendUIDPair = ptl::MidSendUIDPair;

using MessageStatusUpdateFunc =
    std::function<void(uint8_t kind, uint32_t gid, uint32_t reporterUID, uint32_t status,
                       const std::vector<MidSendUIDPair>& entries)>;
using GroupMemberLoaderFunc = std::function<void(uint32_t gid, const protocol::Frame& packet, uint32_t skipUID,
                                                 uint32_t skipConnID, bool excludeMuted)>;
using GroupMembershipFilterFunc =
    std::function<std::vector<uint32_t>(uint32_t gid, const std::vector<uint32_t>& uids, bool wantMember)>;
using FriendListLoaderFunc = std::function<comm::Result<std::vector<uint32_t>>(uint32_t uid)>;
using UserAverUpdaterFunc = std::function<uint32_t(uint32_t uid)>;
using GroupAverUpdaterFunc = std::function<uint32_t(uint32_t gid)>;
// The version is used as returned, also when an error comes with it.
struct AverResult {
  uint32_t aver = 0;
  comm::Error err;
};
using UserAverLoaderFunc = std::function<AverResult(uint32_t uid)>;
using UserLoginMultipleFunc = std::function<bool(uint32_t uid)>;
// allowed, else the offline-notice reason; reason 0 means the check itself
// failed: the connection is closed without a notice.
struct LoginAllowed {
  bool allowed = true;
  uint8_t reason = 0;
};
using UserLoginAllowedFunc = std::function<LoginAllowed(uint32_t uid)>;
using GroupOwnerTransferFunc = std::function<bool(uint32_t connUID, uint32_t gid, uint32_t oldOwner,
                                                  uint32_t newOwner, const std::string& remoteAddr)>;
using UserPresenceFunc = std::function<void(uint32_t uid)>;

struct KernelHooks {
  MessageStatusUpdateFunc messageStatusUpdater;
  GroupMemberLoaderFunc groupMemberLoader;
  GroupMembershipFilterFunc groupMembershipFilter;
  FriendListLoaderFunc friendListLoader;
  UserAverUpdaterFunc userAverUpdater;
  GroupAverUpdaterFunc groupAverUpdater;
  UserAverLoaderFunc userAverLoader;
  UserLoginMultipleFunc userLoginMultiple;
  UserLoginAllowedFunc userLoginAllowed;
  GroupOwnerTransferFunc groupOwnerTransfer;
  UserPresenceFunc userPresence;
};

// The installed slots (read without a lock after start-up).
const KernelHooks& Hooks();

void RegisterMessageStatusUpdater(MessageStatusUpdateFunc fn);
void RegisterGroupMemberLoader(GroupMemberLoaderFunc fn);
void RegisterGroupMembershipFilter(GroupMembershipFilterFunc fn);
void RegisterFriendListLoader(FriendListLoaderFunc fn);
void RegisterUserAverUpdater(UserAverUpdaterFunc fn);
void RegisterGroupAverUpdater(GroupAverUpdaterFunc fn);
void RegisterUserAverLoader(UserAverLoaderFunc fn);
void RegisterUserLoginMultipleLoader(UserLoginMultipleFunc fn);
void RegisterUserLoginAllowedLoader(UserLoginAllowedFunc fn);
void RegisterGroupOwnerTransferHandler(GroupOwnerTransferFunc fn);
void RegisterUserPresenceRecorder(UserPresenceFunc fn);

// Empties every slot (tests, between cases, while the Kernel is stopped).
void ResetHooksForTest();

}  // namespace kernel
