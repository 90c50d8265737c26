/*
 * Brings tables made by earlier versions into the shape the schema step expects, then adds two
 * indexes to the one-to-one message table. Each migration asks the catalogue whether the old state
 * is present, issues its statement if so, and logs the result. The catalogue is the sole record of
 * progress: a step that failed finds the old state again at the next start and tries once more.
 * RunMigrationsBeforeSchema fixes the order of the steps that precede the schema step, while the
 * two index migrations are called separately after it.
 */
#include "server/db/db_migrate.h"

#include <chrono>
#include <string>
#include <string_view>

#include "platform/sql/schema.h"
#include "platform/sql/sql.h"
#include "server/comm/comm_log.h"
#include "server/comm/comm_textfmt.h"

namespace db {

using platform::sql::Conn;
using platform::sql::Engine;

namespace {

// Renames a column of an old MySQL layout; only when the table has the old
// column and lacks the new one, so a table with both is left alone.
void migrateColumn(Conn& conn, std::string_view table, std::string_view oldCol, std::string_view newCol,
                   std::string_view definition) {
  if (!platform::sql::TableExists(conn, table)) return;
  // A table with `order` and no `rorder` passes; after the rename both conditions fail, so a
  // second start stops here.
  if (!platform::sql::ColumnExists(conn, table, oldCol) || platform::sql::ColumnExists(conn, table, newCol)) return;
  // The old name needs its backticks because words such as order are reserved in MySQL. CHANGE
  // restates the whole column, so type and default become those of the definition while the stored
  // values stay. The new name goes in unquoted and must not be a reserved word.
  auto res = conn.Exec(fmt::format("ALTER TABLE {} CHANGE `{}` {} {}", table, oldCol, newCol, definition));
  if (res) {
    comm::Logf("[DB] Migrated {}.{} \u2192 {}", table, oldCol, newCol);
  } else {
    comm::Logf("[DB] Failed to migrate {}.{} \u2192 {}: {}", table, oldCol, newCol, res.error());
  }
}

// Turns a partitioned MySQL table into a plain one and keeps its rows. MySQL lists an
// unpartitioned table once in information_schema.partitions with a NULL partition_name, hence the
// IS NOT NULL in the count.
void removePartition(Conn& conn, std::string_view table) {
  if (!platform::sql::TableExists(conn, table)) return;
  auto n = conn.QueryI64(
      "SELECT COUNT(*) FROM information_schema.partitions "
      "WHERE table_schema = DATABASE() "
      "AND table_name = ? "
      "AND partition_name IS NOT NULL",
      {std::string(table)});
  // A failed count is treated like an unpartitioned table: no change and no log line.
  if (!n || *n < 1) return;
  // Logged before the statement, since removing partitioning rebuilds the table and can take long.
  comm::Logf("[DB] Removing partitions from {}...", table);
  auto res = conn.Exec("ALTER TABLE " + std::string(table) + " REMOVE PARTITIONING");
  if (res) {
    comm::Logf("[DB] Successfully removed partitions from {}", table);
  } else {
    comm::Logf("[DB] Warning: Failed to remove partitions from {}: {}", table, res.error());
  }
}

// Group status tables exist once per group, so their names are read from the catalogue. Each goes
// through removePartition, which passes over those without partitions.
void removeGroupStatusPartitions(Conn& conn) {
  auto rows = conn.Query(
      "SELECT table_name "
      "FROM information_schema.tables "
      "WHERE table_schema = DATABASE() "
      "AND table_name LIKE 'vorn_msg_group_%_status'");
  if (!rows) return;
  for (const auto& r : *rows) removePartition(conn, r.Text(size_t{0}));
}

// Keeps the newest row (largest id) of every key that occurs more than once,
// so that the schema step can make the key unique. The inner selection stays
// in a derived table: MySQL refuses a delete whose subquery reads the table
// being deleted from directly.
struct Dedupe {
  // Spliced into the SQL as they are, so they must be plain identifiers. The key columns form one
  // comma-separated list that serves both as select list and as GROUP BY; the index is the one
  // whose presence shows that the cleanup is no longer needed.
  std::string_view table, idColumn, keyColumns, index;
  // Wording for the log lines alone.
  std::string_view groupsNoun, rowsNoun, failNoun;
};

// Checking for the index first spares a current database the grouping of the whole table at each
// start.
void dedupe(Conn& conn, const Dedupe& d) {
  if (!platform::sql::TableExists(conn, d.table) || platform::sql::IndexExists(conn, d.table, d.index)) return;
  // Counts repeated keys, not surplus rows: ids 4, 7 and 9 under one key and 5 under another give
  // 1 here, while the delete below removes 2 rows.
  auto n = conn.QueryI64(fmt::format("SELECT COUNT(*) FROM ( SELECT {0} FROM {1} GROUP BY {0} HAVING COUNT(*) > 1 ) t",
                                     d.keyColumns, d.table));
  if (!n || *n == 0) return;
  comm::Logf("[DB] Found {} duplicate {}, cleaning up...", *n, d.groupsNoun);
  // A key that occurs once is its own maximum, so its row stays. With ids 4, 7 and 9 under one key
  // and 5 alone, the inner list is 9 and 5, and 4 and 7 go.
  auto res = conn.Exec(fmt::format(
      "DELETE FROM {1} WHERE {0} NOT IN ( SELECT {0} FROM ( SELECT MAX({0}) AS {0} FROM {1} GROUP BY {2} ) tmp )",
      d.idColumn, d.table, d.keyColumns));
  if (res) {
    comm::Logf("[DB] Cleaned {} duplicate {}", *res, d.rowsNoun);
  } else {
    comm::Logf("[DB] Warning: Failed to clean duplicate {}: {}", d.failNoun, res.error());
  }
}

// Does not look for the table itself; the caller has to make sure it exists.
void addColumnIfMissing(Conn& conn, std::string_view table, std::string_view column, std::string_view definition) {
  if (platform::sql::ColumnExists(conn, table, column)) return;
  std::string sql;
  // SQL Server accepts ADD without the word COLUMN and quotes with brackets. PostgreSQL and SQLite
  // share the default branch with standard double quotes.
  switch (conn.engine()) {
    case Engine::MySQL:
      sql = fmt::format("ALTER TABLE {} ADD COLUMN `{}` {}", table, column, definition);
      break;
    case Engine::SQLServer:
      sql = fmt::format("ALTER TABLE {} ADD [{}] {}", table, column, definition);
      break;
    default:
      sql = fmt::format("ALTER TABLE {} ADD COLUMN \"{}\" {}", table, column, definition);
  }
  if (auto res = conn.Exec(sql)) {
    comm::Logf("[DB] Added column '{}' to {}", column, table);
  } else {
    comm::Logf("[DB] Warning: Failed to add column '{}' to {}: {}", column, table, res.error());
  }
}

}  // namespace

void MigrateReservedFields(Conn& conn) {
  if (conn.engine() != Engine::MySQL) return;
  constexpr std::string_view kDef = "INT DEFAULT 0";
  migrateColumn(conn, "vorn_dept", "order", "rorder", kDef);
  migrateColumn(conn, "vorn_deptuser", "order", "rorder", kDef);
  for (std::string_view t : {"vorn_cloud_group_dir", "vorn_cloud_dept_dir", "vorn_cloud_user_dir", "vorn_cloud_public_dir",
                             "vorn_cloud_group_file", "vorn_cloud_dept_file", "vorn_cloud_user_file",
                             "vorn_cloud_public_file"})
    migrateColumn(conn, t, "user", "cuser", kDef);
  // vorn_cloud_user_file and vorn_cloud_group_file also went through the loop above. The two
  // renames touch different columns, so one may succeed where the other fails.
  migrateColumn(conn, "vorn_cloud_group_file", "type", "ftype", kDef);
  migrateColumn(conn, "vorn_cloud_user_file", "type", "ftype", kDef);
}

void MigratePartitionedTables(Conn& conn) {
  if (conn.engine() != Engine::MySQL) return;
  removePartition(conn, "vorn_msg_data_user");
  removePartition(conn, "vorn_msg_status_user");
  removeGroupStatusPartitions(conn);
}

void MigrateRemarkDuplicates(Conn& conn) {
  // Positional values in the field order of Dedupe: table, id, key, index, then the three log
  // nouns.
  dedupe(conn, {"vorn_remark", "rid", "uid, flag_type, flag_id", "idx_uid_flagtype_flagid", "remark groups",
                "remark rows", "remarks"});
}

// Mute rules and friend pairs are written as keyed upserts; duplicates left by
// older versions are removed so that their unique keys can be made.
void MigrateMuteDuplicates(Conn& conn) {
  dedupe(conn, {"vorn_mute", "rid", "uid, flag_type, flag_id", "idx_mute_uid_flagtype_flagid", "mute groups",
                "mute rows", "mutes"});
}

void MigrateFriendDuplicates(Conn& conn) {
  // The key is an ordered pair: (1, 3) and (3, 1) are different rows and both stay.
  dedupe(conn, {"vorn_friend", "lid", "ouid, uid", "idx_friend_ouid_uid", "friend pairs", "friend rows", "friends"});
}

void MigrateGroupUserType(Conn& conn) {
  constexpr std::string_view table = "vorn_groupuser";
  // A missing table is left to the schema step, which creates it complete.
  if (!platform::sql::TableExists(conn, table) || platform::sql::ColumnExists(conn, table, "type")) return;
  std::string sql;
  switch (conn.engine()) {
    case Engine::MySQL:
      // MySQL can place the new column behind uid; the other engines append it at the end.
      // Existing rows receive 0 through the default, which NOT NULL requires on a table that
      // already holds rows.
      sql = fmt::format("ALTER TABLE {} ADD COLUMN `type` INT NOT NULL DEFAULT 0 AFTER `uid`", table);
      break;
    case Engine::Postgres:
      sql = fmt::format("ALTER TABLE {} ADD COLUMN \"type\" INT NOT NULL DEFAULT 0", table);
      break;
    case Engine::SQLServer:
      sql = fmt::format("ALTER TABLE {} ADD [type] INT NOT NULL DEFAULT 0", table);
      break;
    default:
      sql = fmt::format("ALTER TABLE {} ADD COLUMN \"type\" INTEGER NOT NULL DEFAULT 0", table);
  }
  if (auto res = conn.Exec(sql)) {
    comm::Logf("[DB] Successfully added column 'type' to {}", table);
  } else {
    comm::Logf("[DB] Warning: Failed to add column 'type' to {}: {}", table, res.error());
  }
}

void MigrateSpeedLimitFields(Conn& conn) {
  // Guards both calls below, as addColumnIfMissing has no table check of its own.
  if (!platform::sql::TableExists(conn, "vorn_limit")) return;
  addColumnIfMissing(conn, "vorn_limit", "upload_speed", "INT NOT NULL DEFAULT 0");
  addColumnIfMissing(conn, "vorn_limit", "download_speed", "INT NOT NULL DEFAULT 0");
}

namespace {

// An index of the one-to-one message table that its definition leaves out,
// made (and announced: on a large table it takes a while) when it is missing.
void createMessageIndex(Conn& conn, std::string_view index, std::string_view columns) {
  constexpr std::string_view table = "vorn_msg_data_user";
  if (!platform::sql::TableExists(conn, table) || platform::sql::IndexExists(conn, table, index)) return;
  comm::Logf("[DB] Creating index {} on {} ({})...", index, table, columns);
  comm::LogLine("[DB] Note: This may take 10-60 seconds for large tables");
  // A steady clock keeps the reported duration right when the system time is adjusted meanwhile.
  auto start = std::chrono::steady_clock::now();
  auto res = conn.Exec(fmt::format("CREATE INDEX {} ON {}({})", index, table, columns));
  auto took = std::chrono::steady_clock::now() - start;
  if (res) {
    comm::Logf("[DB] Successfully created index {} in {}", index,
               comm::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(took)));
  } else {
    comm::Logf("[DB] Warning: Failed to create index {}: {}", index, res.error());
  }
}

}  // namespace

void MigrateMessageSyncIndex(Conn& conn) { createMessageIndex(conn, "idx_recv_post", "recv_uid, recv_post"); }

// Without it, the sender's half of a sync range reads the sender's whole sent
// history.
void MigrateSendPostIndex(Conn& conn) { createMessageIndex(conn, "idx_send_post", "send_uid, send_post"); }

// The renames must precede the schema step: it would otherwise add the missing new column,
// migrateColumn would then find both names, and the old values would stay behind in the old
// column. The three duplicate cleanups come first for a similar reason, because a unique index
// cannot be built over repeated keys.
void RunMigrationsBeforeSchema(Conn& conn) {
  MigrateReservedFields(conn);
  MigratePartitionedTables(conn);
  MigrateRemarkDuplicates(conn);
  MigrateMuteDuplicates(conn);
  MigrateFriendDuplicates(conn);
  MigrateGroupUserType(conn);
  MigrateSpeedLimitFields(conn);
}

}  // namespace db
