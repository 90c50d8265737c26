/*
 * Takes a connection through start-up: old layouts are migrated, missing tables are made, the
 * message indexes and first ids follow, and a few catalogue facts are stored. PrepareSchema holds
 * that order. The facts live in atomics written by ProbeStartupTables and read by
 * SuppliedKeyIsIdentity and MemStateTableExists, which answer false until the probe has run. Group
 * message tables are made separately, per group id.
 */
#include "server/db/db_schema.h"

#include <atomic>
#include <string>

#include <fmt/format.h>

#include "platform/sql/schema.h"
#include "platform/sql/sql.h"
#include "server/db/db_migrate.h"
#include "server/db/db_tables.h"

namespace db {

using platform::sql::Conn;
using platform::sql::Engine;

namespace {

// One counter and the id it should issue first.
struct Seed {
  const char* table;
  const char* key;
  int64_t first;
};

constexpr Seed kSeeds[] = {
    {"vorn_user", "uid", 1000},
    {"vorn_group", "gid", 50000},
    {"vorn_cloud_group_file", "id", 500000},
    {"vorn_cloud_dept_file", "id", 500000},
    {"vorn_cloud_user_file", "id", 500000},
    {"vorn_cloud_public_file", "id", 500000},
};

// Whether the table's counter has never issued an id.
bool NeverIssued(Conn& c, const Seed& s) {
  // In each branch a failed query yields false, so a counter whose state is unknown is not seeded.
  switch (c.engine()) {
    case Engine::SQLite: {
      // AUTOINCREMENT tables get their sqlite_sequence row at the first insert.
      auto n = c.QueryI64("SELECT COUNT(*) FROM sqlite_sequence WHERE name = ?", {s.table});
      return n && *n == 0;
    }
    case Engine::MySQL: {
      auto row = c.QueryRow(
          "SELECT AUTO_INCREMENT FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?",
          {s.table});
      // AUTO_INCREMENT is the next id, not the last one: 1 or NULL means untouched, and 1000 after
      // seeding makes a second start skip the table.
      return row && (row->IsNull(size_t{0}) || row->U64(size_t{0}) <= 1);
    }
    case Engine::Postgres: {
      // NULL until the sequence has issued a value (also after a setval(..., false)).
      auto row = c.QueryRow(fmt::format("SELECT pg_sequence_last_value(CAST(pg_get_serial_sequence('{}', '{}') AS regclass))",
                                        s.table, s.key));
      return row && row->IsNull(size_t{0});
    }
    case Engine::SQLServer: {
      auto n = c.QueryI64("SELECT COUNT(*) FROM sys.identity_columns WHERE object_id = OBJECT_ID(?) AND last_value IS NULL",
                          {s.table});
      return n && *n > 0;
    }
  }
  return false;
}

std::atomic<bool> regPendingIdentity{false}, msgSyncIdentity{false}, memStateExists{false};

// SQL Server only: COLUMNPROPERTY answers 1 for an identity column. A failed query counts as no
// identity.
bool IsIdentity(Conn& c, const char* table, const char* column) {
  auto n = c.QueryI64("SELECT COLUMNPROPERTY(OBJECT_ID(?), ?, 'IsIdentity')", {table, column});
  return n && *n == 1;
}

}  // namespace

void ProbeStartupTables(Conn& conn) {
  if (conn.engine() == Engine::SQLServer) {
    regPendingIdentity = IsIdentity(conn, "vorn_reg_pending", "uid");
    msgSyncIdentity = IsIdentity(conn, "vorn_msg_sync", "uid");
  }
  memStateExists = platform::sql::TableExists(conn, "vorn_mem_state");
}

bool SuppliedKeyIsIdentity(std::string_view table) {
  if (table == "vorn_reg_pending") return regPendingIdentity.load();
  if (table == "vorn_msg_sync") return msgSyncIdentity.load();
  return false;
}

bool MemStateTableExists() { return memStateExists.load(); }

std::string SeedStatementSQL(Engine e, std::string_view table, std::string_view key, int64_t first) {
  switch (e) {
    case Engine::MySQL:
      return fmt::format("ALTER TABLE {} AUTO_INCREMENT = {}", table, first);
    case Engine::Postgres:
      // The final false makes the given value itself the next id; with true, 50000 would be
      // followed by 50001.
      return fmt::format("SELECT setval(pg_get_serial_sequence('{}', '{}'), {}, false)", table, key, first);
    case Engine::SQLServer:
      // A table that never held a row issues the reseed value itself first.
      return fmt::format("DBCC CHECKIDENT ('{}', RESEED, {})", table, first);
    case Engine::SQLite:
      break;
  }
  // seq is the last issued id, so binding 999 makes 1000 the next. A plain insert suffices because
  // SetAutoIncrement gets here only after NeverIssued found no row for the table.
  return "INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)";
}

void SetAutoIncrement(Conn& conn) {
  const Engine e = conn.engine();
  if (e == Engine::MySQL) {
    // MySQL 8 caches information_schema counters for a day; MariaDB has no
    // such setting (and reads them live).
    auto v = conn.QueryRow("SELECT VERSION()");
    if (v && v->Text(size_t{0}).find("MariaDB") == std::string::npos)
      (void)conn.Exec("SET SESSION information_schema_stats_expiry = 0");
  }
  for (const auto& s : kSeeds) {
    if (!NeverIssued(conn, s)) continue;
    // Rows written with explicit keys (a restore) may already lie above the first id.
    auto max = conn.QueryI64(fmt::format("SELECT MAX({}) FROM {}", s.key, s.table));
    // A highest uid of 1200 skips the seed of 1000; one of 40 does not.
    if (!max || *max >= s.first) continue;
    const std::string sql = SeedStatementSQL(e, s.table, s.key, s.first);
    // SQLite's statement has two placeholders to bind. PostgreSQL's setval is a SELECT and
    // therefore goes through Query.
    if (e == Engine::SQLite) {
      (void)conn.Exec(sql, {s.table, s.first - 1});
    } else if (e == Engine::Postgres) {
      (void)conn.Query(sql);
    } else {
      (void)conn.Exec(sql);
    }
  }
}

comm::Error CreateGroupMessageTables(Conn& conn, uint64_t gid) {
  // An error here leaves the status table unmade; calling again completes the pair, since existing
  // tables are accepted.
  if (auto err = platform::sql::EnsureTable(conn, MsgDataGroup::Def().Instantiate(gid))) return err;
  return platform::sql::EnsureTable(conn, MsgStatusGroup::Def().Instantiate(gid));
}

// The order matters: duplicates must be gone before unique indexes are built, while the message
// indexes and the seeds need existing tables. Failures of the migrations are only logged, so
// EnsureTable is the one source of an error, and it skips the remaining steps.
comm::Error PrepareSchema(Conn& conn, int runMode) {
  RunMigrationsBeforeSchema(conn);
  for (const TableDef* def : GetSchemaTables(runMode)) {
    if (auto err = platform::sql::EnsureTable(conn, *def)) return err;
  }
  MigrateMessageSyncIndex(conn);
  MigrateSendPostIndex(conn);
  SetAutoIncrement(conn);
  ProbeStartupTables(conn);
  return {};
}

}  // namespace db
