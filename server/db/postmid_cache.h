// The allocator of post sequence numbers: every user has one sequence
// (unsigned 32-bit, from 1) over all of the user's one-to-one messages, sent
// and received. Numbers live in memory after a user's first use; the first
// use seeds the user from the database.
#pragma once

#include <array>
#include <cstdint>
#include <shared_mutex>
#include <unordered_map>

#include "server/comm/comm_error.h"

namespace platform::sql {
class Conn;
}

namespace db {

class PostMIDCache {
 public:
  // The highest number already used by uid, read from the database.
  using Seeder = comm::Result<uint64_t> (*)(uint32_t uid, platform::sql::Conn* conn);

  // The one instance of the process, made on first use.
  static PostMIDCache& Instance();

  // The next number of uid. The shard's write lock is held until the number
  // is decided, the seeding query included, so no number is issued twice.
  // A failed seed gives 0 and leaves no entry (the next call seeds again). A
  // user whose numbers are used up (4294967295 issued) gets 0: numbers are
  // never issued twice.
  uint32_t Next(uint32_t uid, Seeder seed, platform::sql::Conn* conn);

  // Forgets every user: each is seeded again on its next use.
  void Clear();

 private:
  PostMIDCache() = default;

  struct postMIDShard {
    std::shared_mutex mu;
    std::unordered_map<uint32_t, uint32_t> last;  // uid -> last number issued
  };
  static constexpr uint32_t kShards = 32;
  std::array<postMIDShard, kShards> shards_;
};

}  // namespace db
