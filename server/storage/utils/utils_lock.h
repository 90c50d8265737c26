// Locks of the file service. One process owns the database writes and the
// data tree, so in-process locks keep these apart:
//  - a name check in a cloud folder and the write that follows it (names
//    stay unique per folder), keyed by scope, owner and folder;
//  - everything that writes one group's avatar and its thumbnail.
// Both are striped: a fixed set of mutexes, chosen by the key.
#pragma once

#include <cstdint>
#include <mutex>

namespace storage {

std::mutex& CloudNameLock(int dtype, uint32_t owner, int64_t folder);
std::mutex& GroupAvatarLock(uint32_t gid);

}  // namespace storage
