/*
 * Keeps the process-wide set of group ids whose tables were seen to exist, and resets it together
 * with the post-number cache and directory lists. Lookups share the lock; changes take it
 * exclusively.
 */
#include "server/db/db_cache.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "platform/sql/sql.h"
#include "server/db/db_init.h"
#include "server/db/db_schema.h"
#include "server/db/mem_relation.h"
#include "server/db/postmid_cache.h"

namespace db {

namespace {

// Read on every group save, written once per group and process.
std::shared_mutex groupsMu;
std::unordered_set<uint32_t> knownGroups;

}  // namespace

bool GroupTablesKnown(uint32_t gid) {
  std::shared_lock lk(groupsMu);
  return knownGroups.contains(gid);
}

void RememberGroupTables(uint32_t gid) {
  std::unique_lock lk(groupsMu);
  knownGroups.insert(gid);
}

void ForgetGroupTables(uint32_t gid) {
  std::unique_lock lk(groupsMu);
  knownGroups.erase(gid);
}

void InvalidateCaches(platform::sql::Conn* conn) {
  {
    // The inner scope releases the lock before the other caches are cleared and the probes query
    // the database, so group saves are not held up meanwhile.
    std::unique_lock lk(groupsMu);
    knownGroups.clear();
  }
  PostMIDCache::Instance().Clear();
  ForgetDirectoryLists();
  if (conn) {
    ProbeStartupTables(*conn);
  } else if (auto h = DatabaseHandle(); h && !h->Closed()) {
    if (auto lease = h->Acquire()) ProbeStartupTables(*lease);
  }
}

}  // namespace db
