// DDL from table definitions, catalogue probes and the per-table schema step.
#include <fmt/format.h>

#include "platform/sql/schema.h"
#include "platform/sql/sql.h"

namespace platform::sql {

// Doubling the closing quote keeps a name from ending its own quoting: a]b becomes [a]]b] on SQL
// Server. An opening bracket inside a name needs no such care.
std::string QuoteIdent(std::string_view ident, Engine engine) {
  char open = '"', close = '"';
  if (engine == Engine::MySQL) open = close = '`';
  if (engine == Engine::SQLServer) open = '[', close = ']';
  std::string out(1, open);
  for (char c : ident) {
    out.push_back(c);
    if (c == close) out.push_back(c);
  }
  out.push_back(close);
  return out;
}

std::string ColumnType(const Column& col, Engine e) {
  switch (col.kind) {
    case ColKind::U64:
      if (e == Engine::SQLite) return "INTEGER";
      // Only MySQL has an unsigned type here; the BIGINT of the others ends at
      // 9223372036854775807, half the range of the kind.
      return e == Engine::MySQL ? "BIGINT UNSIGNED" : "BIGINT";
    case ColKind::I64: return e == Engine::SQLite ? "INTEGER" : "BIGINT";
    case ColKind::U32:
      if (e == Engine::SQLite) return "INTEGER";
      // A signed INT ends at 2147483647, below the 4294967295 this kind can reach, hence the wider
      // type on engines without unsigned integers.
      return e == Engine::MySQL ? "INT UNSIGNED" : "BIGINT";
    case ColKind::I16: return e == Engine::SQLite ? "INTEGER" : "SMALLINT";
    case ColKind::I8:
      if (e == Engine::SQLite) return "INTEGER";
      return e == Engine::MySQL ? "TINYINT" : "SMALLINT";  // SQL Server's TINYINT is unsigned
    case ColKind::U8:
      switch (e) {
        case Engine::SQLite: return "INTEGER";
        case Engine::MySQL: return "TINYINT UNSIGNED";
        case Engine::Postgres: return "SMALLINT";
        case Engine::SQLServer: return "TINYINT";
      }
      break;
    case ColKind::Text:
      if (e == Engine::SQLite) return "TEXT";
      // A length of zero or less means unbounded text.
      if (col.length <= 0) {
        if (e == Engine::MySQL) return "LONGTEXT";
        return e == Engine::Postgres ? "TEXT" : "NVARCHAR(MAX)";
      }
      // NVARCHAR(n) takes at most 4000 for n, so a length of 64 gives NVARCHAR(64) and one of 5000
      // gives NVARCHAR(MAX).
      if (e == Engine::SQLServer) return col.length > 4000 ? "NVARCHAR(MAX)" : fmt::format("NVARCHAR({})", col.length);
      return fmt::format("VARCHAR({})", col.length);
    case ColKind::DateTime:
      switch (e) {
        case Engine::SQLite: return "DATETIME";
        // A plain DATETIME on MySQL keeps whole seconds only; the 3 keeps milliseconds. The type
        // stores no offset, unlike DATETIMEOFFSET below.
        case Engine::MySQL: return "DATETIME(3)";
        case Engine::Postgres: return "TIMESTAMPTZ";
        case Engine::SQLServer: return "DATETIMEOFFSET";
      }
      break;
  }
  return "TEXT";
}

namespace {

// Defaults are written into the DDL as text because such statements take no bound values. A quote
// inside text is doubled, so it's becomes 'it''s'. A null value gives an empty string, which
// ColumnSpec avoids by testing for null before it writes DEFAULT.
std::string Literal(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::I64: return std::to_string(v.AsI64());
    case Value::Kind::U64: return std::to_string(v.AsU64());
    case Value::Kind::F64: return fmt::format("{}", v.AsF64());
    case Value::Kind::Text: {
      std::string out = "'";
      for (char c : v.AsText()) {
        out.push_back(c);
        if (c == '\'') out.push_back('\'');
      }
      return out + "'";
    }
    default: return {};
  }
}

// This works by exclusion: a kind added later counts as an integer, and gets 0 as its default in
// AddColumnSQL, unless it is named here.
bool IsInteger(ColKind k) { return k != ColKind::Text && k != ColKind::DateTime; }

bool IsKeyColumn(const TableDef& def, std::string_view name) {
  for (const auto& k : def.key.columns)
    if (k == name) return true;
  return false;
}

// Type, NOT NULL and DEFAULT of an ordinary (non-auto-increment) column.
std::string ColumnSpec(const Column& col, Engine e, bool notNull, const Value& def) {
  std::string s = QuoteIdent(col.name, e) + " " + ColumnType(col, e);
  if (notNull) s += " NOT NULL";
  // The default comes in as a parameter, not from the column, because AddColumnSQL may pass one
  // that the definition does not have.
  if (!def.IsNull()) s += " DEFAULT " + Literal(def);
  return s;
}

// The result is the whole column definition with its PRIMARY KEY, so CreateTableSQL must not add a
// key clause after it. The column's own default and, except for signedness on MySQL, its kind play
// no part.
std::string AutoKeySpec(const Column& col, Engine e) {
  std::string q = QuoteIdent(col.name, e);
  switch (e) {
    // SQLite allows AUTOINCREMENT only on a column declared exactly INTEGER PRIMARY KEY.
    case Engine::SQLite: return q + " INTEGER PRIMARY KEY AUTOINCREMENT";
    case Engine::MySQL:
      // A 32-bit key is widened too: U32 becomes BIGINT UNSIGNED here, not the INT UNSIGNED that
      // ColumnType gives.
      return q + (col.kind == ColKind::U64 || col.kind == ColKind::U32 ? " BIGINT UNSIGNED" : " BIGINT") +
             " NOT NULL AUTO_INCREMENT PRIMARY KEY";
    case Engine::Postgres: return q + " BIGSERIAL PRIMARY KEY";
    case Engine::SQLServer: return q + " BIGINT IDENTITY(1,1) PRIMARY KEY";
  }
  return q;
}

std::string Joined(const std::vector<std::string>& cols, Engine e) {
  std::string out;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) out += ", ";
    out += QuoteIdent(cols[i], e);
  }
  return out;
}

}  // namespace

// The key is written in one of three ways, by its shape: inside AutoKeySpec, as a suffix on the
// one supplied column, or as a clause after all columns. Exactly one may apply, since a table
// takes a single primary key.
std::string CreateTableSQL(const TableDef& def, Engine e, bool ifNotExists, bool withIndexes) {
  std::string sql = "CREATE TABLE ";
  // SQL Server has no such clause for CREATE TABLE, so making an existing table fails there even
  // when ifNotExists is set.
  if (ifNotExists && e != Engine::SQLServer) sql += "IF NOT EXISTS ";
  sql += QuoteIdent(def.name, e) + " (";
  bool first = true;
  for (const auto& col : def.columns) {
    if (!first) sql += ", ";
    first = false;
    bool key = IsKeyColumn(def, col.name);
    if (key && def.key.shape == KeyShape::AutoIncrement) {
      sql += AutoKeySpec(col, e);
    } else if (key && def.key.shape == KeyShape::Supplied) {
      // NOT NULL is forced because SQLite would otherwise let NULL into a primary key that is not
      // an INTEGER one.
      sql += ColumnSpec(col, e, true, col.defaultValue) + " PRIMARY KEY";
    } else {
      // Members of a composite key become NOT NULL even when their definition does not ask for it.
      sql += ColumnSpec(col, e, col.notNull || key, col.defaultValue);
    }
  }
  if (def.key.shape == KeyShape::Composite && !def.key.columns.empty())
    sql += ", PRIMARY KEY (" + Joined(def.key.columns, e) + ")";
  // Other engines ignore withIndexes, so their indexes have to be made with CreateIndexSQL.
  if (withIndexes && e == Engine::MySQL) {
    for (const auto& ix : def.indexes)
      sql += std::string(ix.unique ? ", UNIQUE INDEX " : ", INDEX ") + QuoteIdent(ix.name, e) + " (" +
             Joined(ix.columns, e) + ")";
  }
  sql += ")";
  // The character set is fixed here so that it does not depend on the server's default; utf8mb4
  // also holds four-byte characters such as emoji.
  if (e == Engine::MySQL) sql += " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";
  return sql;
}

std::string AddColumnSQL(const TableDef& def, const Column& col, Engine e) {
  // Existing rows need a value: a NOT NULL column without a default gets its
  // kind's zero value as the default when it is added.
  Value dflt = col.defaultValue;
  // An example: uid, a NOT NULL U32 without a default, is added as NOT NULL DEFAULT 0, while
  // CreateTableSQL writes the same column without any DEFAULT. Only the local copy changes, not
  // the definition.
  if (col.notNull && dflt.IsNull()) {
    if (IsInteger(col.kind)) dflt = Value(0);
    else if (col.kind == ColKind::Text) dflt = Value("");
  }
  // SQL Server's syntax has no COLUMN keyword after ADD.
  return "ALTER TABLE " + QuoteIdent(def.name, e) + (e == Engine::SQLServer ? " ADD " : " ADD COLUMN ") +
         ColumnSpec(col, e, col.notNull, dflt);
}

std::string CreateIndexSQL(const TableDef& def, const Index& index, Engine e) {
  std::string sql = index.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
  // MySQL and SQL Server lack this clause for indexes, so there a second creation is an error that
  // the caller has to expect.
  if (e == Engine::SQLite || e == Engine::Postgres) sql += "IF NOT EXISTS ";
  return sql + QuoteIdent(index.name, e) + " ON " + QuoteIdent(def.name, e) + " (" + Joined(index.columns, e) + ")";
}

std::string DropTableSQL(std::string_view table, Engine e, bool ifExists) {
  return std::string("DROP TABLE ") + (ifExists ? "IF EXISTS " : "") + QuoteIdent(table, e);
}

// Each text binds the table name as its one value. On SQLite the count is that of the table's
// columns, so callers must test for more than zero, not for one.
std::string TableExistsSQL(Engine e) {
  switch (e) {
    case Engine::MySQL:
      return "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?";
    case Engine::Postgres:
      return "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = ?";
    case Engine::SQLServer: return "SELECT COUNT(*) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = ?";
    case Engine::SQLite: break;
  }
  // The connection's own catalogue, found by name: sqlite_master has no
  // index, and reading it through costs milliseconds at thousands of tables.
  return "SELECT COUNT(*) FROM pragma_table_info(?)";
}

// The result has two shapes. The server engines bind table and column and return a count; SQLite's
// text binds nothing and returns one row per column, which the caller has to search.
std::string ColumnExistsSQL(Engine e, std::string_view table) {
  switch (e) {
    case Engine::MySQL:
      return "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = ? AND "
             "column_name = ?";
    case Engine::Postgres:
      return "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = ? "
             "AND column_name = ?";
    case Engine::SQLServer: return "SELECT COUNT(*) FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME = ? AND COLUMN_NAME = ?";
    case Engine::SQLite: break;
  }
  return "PRAGMA table_info(" + QuoteIdent(table, Engine::SQLite) + ")";
}

std::string IndexExistsSQL(Engine e) {
  switch (e) {
    case Engine::MySQL:
      // This view has one row per column of an index, so an index over two columns counts as 2.
      return "SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = DATABASE() AND table_name = ? "
             "AND index_name = ?";
    case Engine::Postgres:
      return "SELECT COUNT(*) FROM pg_indexes WHERE schemaname = current_schema() AND tablename = ? AND indexname = ?";
    // OBJECT_ID gives NULL for an unknown table, which matches no row, so the count is then 0.
    case Engine::SQLServer: return "SELECT COUNT(*) FROM sys.indexes WHERE object_id = OBJECT_ID(?) AND name = ?";
    case Engine::SQLite: break;
  }
  return "SELECT COUNT(*) FROM pragma_index_list(?) WHERE name = ?";
}

std::string TablesLikeSQL(Engine e) {
  switch (e) {
    case Engine::MySQL:
      return "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name LIKE ?";
    case Engine::Postgres:
      return "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() AND table_name "
             "LIKE ?";
    case Engine::SQLServer: return "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME LIKE ?";
    case Engine::SQLite: break;
  }
  return "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE ?";
}

base::Result<std::vector<std::string>> TablesWithPrefix(Conn& conn, std::string_view prefix) {
  // LIKE narrows the catalogue read; its wildcards ("_") and its case rules
  // are undone by the exact comparison below.
  auto rows = conn.Query(TablesLikeSQL(conn.engine()), {std::string(prefix) + "%"});
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> out;
  for (const auto& r : *rows) {
    std::string name = r.Text(size_t{0});
    // With the prefix t_1_ the pattern also finds t_1xs, because "_" matches any character; this
    // test drops it.
    if (name.starts_with(prefix)) out.push_back(std::move(name));
  }
  return out;
}

bool TableExists(Conn& conn, std::string_view table) {
  auto n = conn.QueryI64(TableExistsSQL(conn.engine()), {std::string(table)});
  // A failed query also gives false, so false means "not found or not known". EnsureTable allows
  // for this by probing again after a failed statement.
  return n && *n > 0;
}

bool ColumnExists(Conn& conn, std::string_view table, std::string_view column) {
  std::string sql = ColumnExistsSQL(conn.engine(), table);
  if (conn.engine() == Engine::SQLite) {
    // Exact comparison: "UID" is not the column "uid".
    auto rows = conn.Query(sql);
    if (!rows) return false;
    for (const auto& r : *rows)
      if (r.Text("name") == column) return true;
    return false;
  }
  auto n = conn.QueryI64(sql, {std::string(table), std::string(column)});
  return n && *n > 0;
}

bool IndexExists(Conn& conn, std::string_view table, std::string_view index) {
  auto n = conn.QueryI64(IndexExistsSQL(conn.engine()), {std::string(table), std::string(index)});
  return n && *n > 0;
}

// Brings a table up to its definition by adding only: missing table, then missing columns, then
// missing indexes. Columns that exist are matched by name alone, so a changed type or default is
// not applied, and nothing is dropped. It can be run again at any time; an empty error means
// success.
base::Error EnsureTable(Conn& conn, const TableDef& def) {
  Engine e = conn.engine();
  if (!TableExists(conn, def.name)) {
    // MySQL makes a new table's indexes in the same statement: each CREATE
    // INDEX there is a table change of its own, with its own file writes.
    const bool withIndexes = e == Engine::MySQL;
    auto r = conn.Exec(CreateTableSQL(def, e, true, withIndexes));
    // The indexes came with the table, so the probes below are not needed.
    if (r && withIndexes) return {};
    // Another task may have created it meanwhile.
    if (!r && !r.error().Is(base::ErrorKind::Duplicate) && !TableExists(conn, def.name)) return r.error();
  } else {
    for (const auto& col : def.columns) {
      if (ColumnExists(conn, def.name, col.name)) continue;
      auto r = conn.Exec(AddColumnSQL(def, col, e));
      // An error counts only if the column is still missing, since another task may have added it
      // between the probe and this statement.
      if (!r && !ColumnExists(conn, def.name, col.name)) return r.error();
    }
  }
  // Indexes come after the columns because a new index may cover a column added just above.
  for (const auto& ix : def.indexes) {
    if (IndexExists(conn, def.name, ix.name)) continue;
    auto r = conn.Exec(CreateIndexSQL(def, ix, e));
    // A failed creation is accepted if the error says duplicate or the index is there now;
    // otherwise the first error ends the step, and what was added before it stays.
    if (!r && !r.error().Is(base::ErrorKind::Duplicate) && !IndexExists(conn, def.name, ix.name)) return r.error();
  }
  return {};
}

base::Error DropTable(Conn& conn, std::string_view table) {
  // IF EXISTS makes dropping a table that is already gone a success.
  auto r = conn.Exec(DropTableSQL(table, conn.engine(), true));
  return r ? base::Error() : r.error();
}

}  // namespace platform::sql
