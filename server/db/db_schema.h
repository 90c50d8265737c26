// The schema part of the database start-up: migrations, the schema step and
// the first ids of a new database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/comm/comm_error.h"

namespace platform::sql {
class Conn;
enum class Engine;
}

namespace db {

// Migrations before the schema step, the schema step (every table of the run
// mode, created when missing, completed with missing columns and indexes),
// the migration after it and the first ids. An error is the schema step's:
// start-up ends on it.
comm::Error PrepareSchema(platform::sql::Conn& conn, int runMode);

// First ids: 1000 for vorn_user.uid, 50000 for vorn_group.gid and 500000 for
// the four cloud file tables, set only on a counter that has never issued an
// id. A counter is never moved down, so ids of removed rows are not issued
// again. Results are ignored.
void SetAutoIncrement(platform::sql::Conn& conn);
// The statement that makes `first` the next id of table.key (SQLite binds the
// table name and first-1).
std::string SeedStatementSQL(platform::sql::Engine engine, std::string_view table, std::string_view key,
                             int64_t first);

// Creates a group's message table and status table with their indexes when
// they are missing (vorn_msg_group_<gid>, vorn_msg_group_<gid>_status).
// Creating them from several tasks at once succeeds.
comm::Error CreateGroupMessageTables(platform::sql::Conn& conn, uint64_t gid);

// Catalogue facts read once at start-up (after the schema step), for the
// operations that depend on them:
// - whether a key the program always supplies (vorn_reg_pending.uid,
//   vorn_msg_sync.uid) is an identity column of an older SQL Server database,
//   so that an insert must allow an explicit identity value;
// - whether vorn_mem_state exists (no schema creates it).
void ProbeStartupTables(platform::sql::Conn& conn);
bool SuppliedKeyIsIdentity(std::string_view table);
bool MemStateTableExists();

}  // namespace db
