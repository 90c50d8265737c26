// Group avatars composed from up to nine member avatars.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "server/comm/comm_error.h"

namespace storage {

// The ids to draw: the pieces of members (joined by "+") that are non-zero
// unsigned 32-bit numbers, in order with repeats, else the group's members
// from the database; root in front when it is not among them; the first 9.
std::vector<uint32_t> GroupAvatarMembers(uint32_t gid, uint32_t root, std::string_view members);

// Composes the group's avatar (512 x 512 PNG) and queues its thumbnail; with
// one id left, deletes the avatar and its thumbnail instead. Requests for
// one group run one at a time, thumbnail jobs included.
comm::Error CreateGroupAvatar(uint32_t gid, uint32_t root, std::string_view members);

}  // namespace storage
