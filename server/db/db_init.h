// The one database handle of the process and how it is opened and closed.
//
// OpenDatabase is the opening part of InitDB (type, connection parameters,
// run mode, ensureDatabase, open, pool limits); InitDB adds the schema,
// migrations and first ids after it. The engine is read there once and kept
// by the handle: code asks a connection (Conn::engine()) or the handle.
#pragma once

#include <memory>

#include "platform/sql/sql.h"
#include "server/config/config.h"

namespace db {

// The open handle, or null before the database was opened. Set once at
// start; never cleared, also not by CloseDB (later use fails with the pool's
// error).
std::shared_ptr<platform::sql::Handle> DatabaseHandle();
// Installs a handle (start-up, and tests that open their own database).
void SetDatabaseHandle(std::shared_ptr<platform::sql::Handle> handle);

// Connection parameters of p's engine, for the named database (empty: the
// engine's maintenance database). Values stay structured and are quoted by
// platform::sql; nothing here is logged.
platform::sql::ConnParams ConnParamsFrom(const config::DBParams& p);
// Pool limits from [database] max_open_conns / max_idle_conns (below 1: 100 / 10).
platform::sql::PoolLimits PoolLimitsFromConfig();

// Opens the configured database and stores the handle; ends the process on
// an unsupported type ("不支持的数据库类型: %s"), an invalid database name
// ("数据库名称无效: %s") or a failed open ("数据库连接失败 [%s]: %v").
void OpenDatabase();

// Creates the configured server database when it is missing (MySQL,
// PostgreSQL, SQL Server); SQLite does nothing. Never ends the process.
void ensureDatabase();
void ensureDatabaseWith(const config::DBParams& p);

// Closes the handle's pool when there is one, and the table maker's;
// errors are ignored.
void CloseDB();

// On SQLite, a second handle on the database OpenDatabase opened, with a
// pool of one connection, for work that must stay on one connection
// (OnGroupTableMaker); opened at the first call. Null on other engines, when
// the handle was installed without OpenDatabase, or when it cannot be opened.
std::shared_ptr<platform::sql::Handle> TableMakerHandle();

// ---- start-up: schema, migrations and first ids ----

// The database layer's whole start-up: OpenDatabase, the migrations before
// the schema step, the schema step for the tables of [runtime] run_mode, the
// migration after it and the first ids. A failing schema step logs
// "自动建表失败: %v" and ends the process.
void InitDB();

}  // namespace db
