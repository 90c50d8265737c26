/*
 * Hands out increasing numbers per uid from sharded memory, asking the seed for the last used
 * number when a uid is absent, as after Clear.
 */
#include "server/db/postmid_cache.h"

#include <limits>
#include <mutex>

namespace db {

namespace {
constexpr uint32_t kLastNumber = std::numeric_limits<uint32_t>::max();
}

PostMIDCache& PostMIDCache::Instance() {
  static PostMIDCache cache;
  return cache;
}

uint32_t PostMIDCache::Next(uint32_t uid, Seeder seed, platform::sql::Conn* conn) {
  postMIDShard& shard = shards_[uid & (kShards - 1)];
  std::unique_lock lk(shard.mu);
  auto it = shard.last.find(uid);
  if (it == shard.last.end()) {
    // The shard stays locked while seeding, so two first calls cannot both read 41 and return 42.
    // A failed seed stores nothing, and the next call tries again.
    auto top = seed(uid, conn);
    if (!top) return 0;
    // A stored mark beyond the 32-bit range leaves the user without numbers.
    uint32_t used = *top >= kLastNumber ? kLastNumber : static_cast<uint32_t>(*top);
    it = shard.last.emplace(uid, used).first;
  }
  // Stopping here keeps the increment from wrapping round to 0.
  if (it->second == kLastNumber) return 0;
  return ++it->second;
}

void PostMIDCache::Clear() {
  for (auto& shard : shards_) {
    std::unique_lock lk(shard.mu);
    shard.last.clear();
  }
}

}  // namespace db
