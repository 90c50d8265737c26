/*
 * Holds one process-wide set of hook functions. Each Register function moves its argument into one
 * slot of the object that Slots() creates on first use, and Hooks() hands out that same object as
 * const. No lock guards the slots, so registration has to be finished before other threads read
 * them. Registering again replaces the earlier function, and registering an empty function clears
 * the slot.
 */
#include "server/kernel/kernel_hooks.h"

namespace kernel {

namespace {
KernelHooks& Slots() {
  static KernelHooks* hooks = new KernelHooks;  // read by connection tasks until the process ends
  return *hooks;
}
}  // namespace

const KernelHooks& Hooks() { return Slots(); }

void RegisterMessageStatusUpdater(MessageStatusUpdateFunc fn) { Slots().messageStatusUpdater = std::move(fn); }
void RegisterGroupMemberLoader(GroupMemberLoaderFunc fn) { Slots().groupMemberLoader = std::move(fn); }
void RegisterGroupMembershipFilter(GroupMembershipFilterFunc fn) { Slots().groupMembershipFilter = std::move(fn); }
void RegisterFriendListLoader(FriendListLoaderFunc fn) { Slots().friendListLoader = std::move(fn); }
void RegisterUserAverUpdater(UserAverUpdaterFunc fn) { Slots().userAverUpdater = std::move(fn); }
void RegisterGroupAverUpdater(GroupAverUpdaterFunc fn) { Slots().groupAverUpdater = std::move(fn); }
void RegisterUserAverLoader(UserAverLoaderFunc fn) { Slots().userAverLoader = std::move(fn); }
void RegisterUserLoginMultipleLoader(UserLoginMultipleFunc fn) { Slots().userLoginMultiple = std::move(fn); }
void RegisterUserLoginAllowedLoader(UserLoginAllowedFunc fn) { Slots().userLoginAllowed = std::move(fn); }
void RegisterGroupOwnerTransferHandler(GroupOwnerTransferFunc fn) { Slots().groupOwnerTransfer = std::move(fn); }
void RegisterUserPresenceRecorder(UserPresenceFunc fn) { Slots().userPresence = std::move(fn); }

// Assigns over the existing object instead of making a new one, so references already taken from
// Hooks() stay valid and see the empty slots.
void ResetHooksForTest() { Slots() = KernelHooks{}; }

}  // namespace kernel
