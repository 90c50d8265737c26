// Table definitions and the DDL generated from them for each engine.
//
// A definition is written once in code; the schema step creates a missing
// table from it and adds the columns and indexes an existing table lacks.
// Existing columns and indexes are never altered or dropped, so databases
// made by older versions keep working.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/value.h"
#include "platform/base/error.h"

namespace platform::sql {

enum class Engine;
class Conn;

enum class ColKind {
  U64,
  I64,
  U32,
  I16,
  I8,
  U8,
  Text,      // length > 0: text(N); length 0: unlimited text
  DateTime,
};

struct Column {
  std::string name;
  ColKind kind = ColKind::I64;
  int length = 0;            // text(N)
  bool notNull = false;
  Value defaultValue;        // Null: no default
  bool setOnCreate = false;  // filled with "now" on insert unless given
  bool setOnWrite = false;   // filled with "now" on every insert and save
  bool nullable = false;     // the record layer may write NULL here
};

enum class KeyShape {
  AutoIncrement,  // one integer the engine issues
  Supplied,       // one column whose value the program always supplies
  Composite,      // several columns
};

struct PrimaryKey {
  KeyShape shape = KeyShape::AutoIncrement;
  std::vector<std::string> columns;
};

struct Index {
  std::string name;  // literal; "%s" is replaced by the table name (per-id tables)
  std::vector<std::string> columns;
  bool unique = false;
};

struct TableDef {
  std::string name;
  // Per-id tables (one per group): builds the table name from the id. When
  // set, use Instantiate(id) to get the concrete definition.
  std::function<std::string(uint64_t)> nameFn;
  std::vector<Column> columns;
  PrimaryKey key;
  std::vector<Index> indexes;

  const Column* Find(std::string_view column) const {
    for (const auto& c : columns)
      if (c.name == column) return &c;
    return nullptr;
  }
  bool HasColumn(std::string_view column) const { return Find(column) != nullptr; }
  // The concrete definition for one id: the table name from nameFn and "%s"
  // in index names replaced by that table name.
  TableDef Instantiate(uint64_t id) const {
    TableDef out = *this;
    out.nameFn = nullptr;
    out.name = nameFn ? nameFn(id) : name;
    for (auto& ix : out.indexes) {
      if (auto at = ix.name.find("%s"); at != std::string::npos) ix.name.replace(at, 2, out.name);
    }
    return out;
  }
};

// Identifier quoting: `x` on MySQL, "x" on PostgreSQL and SQLite, [x] on SQL
// Server, with the closing quote doubled.
std::string QuoteIdent(std::string_view ident, Engine engine);

// The engine's column type of one column (without NULL/DEFAULT).
std::string ColumnType(const Column& col, Engine engine);

// CREATE TABLE with every column, the key and (MySQL) the table options.
// ifNotExists adds IF NOT EXISTS where the engine has it; withIndexes adds
// the definition's indexes on MySQL, the one engine that takes ordinary
// indexes inside CREATE TABLE (elsewhere it changes nothing).
std::string CreateTableSQL(const TableDef& def, Engine engine, bool ifNotExists = true, bool withIndexes = false);
// ALTER TABLE ... ADD column with its type, NOT NULL and default.
std::string AddColumnSQL(const TableDef& def, const Column& col, Engine engine);
std::string CreateIndexSQL(const TableDef& def, const Index& index, Engine engine);
std::string DropTableSQL(std::string_view table, Engine engine, bool ifExists = true);

// Catalogue probe statements (table, then column or index, bound); SQLite's
// column probe is PRAGMA table_info of the table.
std::string TableExistsSQL(Engine engine);
std::string ColumnExistsSQL(Engine engine, std::string_view table);
std::string IndexExistsSQL(Engine engine);

// The names of the tables whose names begin with prefix (compared exactly,
// so "_" is no wildcard), in no particular order.
std::string TablesLikeSQL(Engine engine);
base::Result<std::vector<std::string>> TablesWithPrefix(Conn& conn, std::string_view prefix);

// Catalogue probes; a failed query answers false.
bool TableExists(Conn& conn, std::string_view table);
bool ColumnExists(Conn& conn, std::string_view table, std::string_view column);
bool IndexExists(Conn& conn, std::string_view table, std::string_view index);

// Creates the table when it is missing; otherwise adds the missing columns
// and the missing indexes by name. Concurrent creation of one table succeeds.
base::Error EnsureTable(Conn& conn, const TableDef& def);
base::Error DropTable(Conn& conn, std::string_view table);

}  // namespace platform::sql
