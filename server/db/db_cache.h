// What the database layer remembers about stored data between calls: the
// post-number allocator (postmid_cache), the set of groups whose message
// tables are known to exist and the directory lists of the relation snapshot
// (mem_relation). Whoever replaces or drops tables behind the
// layer's back tells it here: a restore calls InvalidateCaches, the permanent
// deletion of a group calls ForgetGroupTables.
#pragma once

#include <cstdint>

namespace platform::sql {
class Conn;
}

namespace db {

// Forgets everything remembered: post numbers are seeded from the database
// again, group tables are probed again, and the start-up catalogue probes
// (legacy identity keys, vorn_mem_state) run again on conn, or on a leased
// connection when a database is open.
void InvalidateCaches(platform::sql::Conn* conn = nullptr);

// The group's message tables were dropped: the next save for the group makes
// them again (when the group is live) instead of trusting the set.
void ForgetGroupTables(uint32_t gid);

// The set itself: both tables of the group and their indexes exist.
bool GroupTablesKnown(uint32_t gid);
void RememberGroupTables(uint32_t gid);

}  // namespace db
