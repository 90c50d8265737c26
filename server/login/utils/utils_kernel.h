// What the Kernel's hooks are bound to: small adapters from the database
// operations to the hook signatures. Database failures never reach the
// Kernel as failures: each adapter answers the hook's safe value.
#pragma once

#include <cstdint>
#include <vector>

#include "server/kernel/kernel_hooks.h"
#include "server/protocol/ptl_protocol.h"

namespace login {

// Stores the status bits of a status report: a group report (kind 1) in one
// update of the group's status rows; a one-to-one report in one update per
// sender, each with that sender's message ids in report order. Errors are
// dropped; an empty report changes nothing.
void updateMessageStatus(uint8_t kind, uint32_t gid, uint32_t reporterUID, uint32_t status,
                         const std::vector<kernel::MidSendUIDPair>& entries);
// Loads an uncached group's members and muted members into the Kernel's
// group list and sends the frame to every member's connections (skipUID's
// skipConnID left out; the muted left out when excludeMuted). A group whose
// members cannot be read, or that has none, gets nothing and stays uncached.
void loadGroupAndSend(uint32_t gid, const protocol::Frame& frame, uint32_t skipUID, uint32_t skipConnID,
                      bool excludeMuted);
// Raise an avatar version and answer the new one; 0 (after a log line) when
// the database refused.
uint32_t raiseUserAver(uint32_t uid);
uint32_t raiseGroupAver(uint32_t gid);
// The stored avatar version; 0 with the error when it cannot be read.
kernel::AverResult loadUserAver(uint32_t uid);
// Whether the user may keep several connections: true without a rights row
// and when it cannot be read.
bool userLoginMultiple(uint32_t uid);
// Whether the account may bind a connection: a missing, disabled or pending
// account is refused with reason 5 (the client is told); a failed check
// refuses with reason 0 (closed without a notice, the client tries again).
kernel::LoginAllowed userLoginAllowed(uint32_t uid);

}  // namespace login
