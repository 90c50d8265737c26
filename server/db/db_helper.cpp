/*
 * Builds SQL text for each engine and runs it on a connection from OnConn. The writing operations
 * first check table and column names against the table definitions, since names go into the text
 * while values are bound. They then pick the statement by the connection's engine and reduce the
 * result to an error or none. Column lists, placeholders and arguments are all drawn from the same
 * sorted ValueMap, which keeps them aligned. The catalogue probes, the auto-increment reset and
 * the tolerant number readers stand apart from that path.
 */
#include "server/db/db_helper.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "platform/sql/sql_text.h"
#include "server/db/db_init.h"
#include "server/db/db_tables.h"

namespace db {

namespace sql = platform::sql;

namespace {

// The separator goes before every item but the first, so an empty list gives an empty string and
// one item stands alone.
std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Join with f applied to each item. The statement builders use it to turn a column list into
// quoted names, assignments or match terms.
template <class F>
std::string JoinEach(const std::vector<std::string>& items, std::string_view sep, F f) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += f(items[i]);
  }
  return out;
}

// Drops the affected-row count of a statement and keeps only its error; a default Error means
// success.
comm::Error ErrOf(const comm::Result<uint64_t>& r) { return r ? comm::Error() : r.error(); }

// Identifiers of the generic upsert forms must be a registered table and its
// columns: they are written into the statement text.
comm::Error CheckIdentifiers(std::string_view table, const ValueMap& values, const std::vector<std::string>& a,
                             const std::vector<std::string>& b) {
  // The lookup must succeed before any column is checked, because the definition it returns is
  // what the columns are checked against.
  const sql::TableDef* def = FindTableDef(table);
  if (!def) return comm::Errorf("非法的标识符: {}", table);
  for (const auto& [col, v] : values)
    if (!def->HasColumn(col)) return comm::Errorf("非法的标识符: {}", col);
  // Conflict and update columns are tested against the table, not against values, so a column can
  // pass here without having a value in this row.
  for (const auto* list : {&a, &b})
    for (const auto& col : *list)
      if (!def->HasColumn(col)) return comm::Errorf("非法的标识符: {}", col);
  return {};
}

// The column half of CheckIdentifiers, for callers that already hold the definition and so need no
// registry lookup.
comm::Error CheckColumns(const sql::TableDef& def, const std::vector<std::string>& cols) {
  for (const auto& c : cols)
    if (!def.HasColumn(c)) return comm::Errorf("非法的标识符: {}", c);
  return {};
}

}  // namespace

// An empty condition list must give no WHERE at all, as the keyword with nothing after it is not
// valid SQL.
std::string Conditions::Where() const { return text_.empty() ? std::string() : " WHERE " + text_; }

// ---- time expressions ----

std::string GetFromUnixTimeExpr(Engine engine, std::string_view e) {
  switch (engine) {
    case Engine::MySQL: return fmt::format("FROM_UNIXTIME({})", e);
    case Engine::SQLite: return fmt::format("datetime({}, 'unixepoch')", e);
    case Engine::SQLServer: return fmt::format("DATEADD(SECOND, {}, '1970-01-01')", e);
    case Engine::Postgres: break;
  }
  return fmt::format("to_timestamp({})", e);
}

// The expression is written into the text as it stands, so it must be SQL such as a column name,
// never outside input. SQLite's strftime yields the seconds as text, the other engines a number.
std::string GetUnixTimestampExpr(Engine engine, std::string_view e) {
  switch (engine) {
    case Engine::MySQL: return fmt::format("UNIX_TIMESTAMP({})", e);
    case Engine::SQLite: return fmt::format("strftime('%s', {})", e);
    // 64-bit forms: the 32-bit ones fail after 2038 and PostgreSQL's cast rounds.
    case Engine::SQLServer: return fmt::format("DATEDIFF_BIG(SECOND, '1970-01-01', {})", e);
    case Engine::Postgres: break;
  }
  // EXTRACT(EPOCH) can carry a fraction: 10.7 seconds is floored to 10, where the cast alone would
  // give 11.
  return fmt::format("CAST(FLOOR(EXTRACT(EPOCH FROM {})) AS BIGINT)", e);
}

std::string IntegerTextExpr(Engine engine, std::string_view e) {
  // MySQL casts only to CHAR; PostgreSQL's CHAR(n) would pad with blanks.
  if (engine == Engine::MySQL) return fmt::format("CAST({} AS CHAR)", e);
  // Twenty characters hold any 64-bit integer: 18446744073709551615 has 20 digits, and
  // -9223372036854775808 has 19 digits and a sign.
  return fmt::format("CAST({} AS VARCHAR(20))", e);
}

// ---- insert-or-update ----

std::string GetUpsertSuffix(Engine engine, std::string_view conflictColumn, const std::vector<std::string>& updateColumns) {
  return GetUpsertSuffixMultiCol(engine, {std::string(conflictColumn)}, updateColumns);
}

// Text to append after a plain INSERT. MySQL ignores conflictColumns, since its clause fires on a
// conflict with any unique key; SQLite and PostgreSQL need them to match a unique key. For
// conflict column id and update column name they get " ON CONFLICT(id) DO UPDATE SET name =
// excluded.name". updateColumns must not be empty, or the clause ends without an assignment.
std::string GetUpsertSuffixMultiCol(Engine engine, const std::vector<std::string>& conflictColumns,
                                    const std::vector<std::string>& updateColumns) {
  if (engine == Engine::MySQL)
    return " ON DUPLICATE KEY UPDATE " +
           JoinEach(updateColumns, ", ", [](const std::string& c) { return c + " = VALUES(" + c + ")"; });
  // SQL Server has no such suffix. The empty text leaves a plain INSERT, which is why
  // ExecuteUpsert takes the MERGE path there.
  if (engine == Engine::SQLServer) return "";
  return " ON CONFLICT(" + Join(conflictColumns, ", ") + ") DO UPDATE SET " +
         JoinEach(updateColumns, ", ", [](const std::string& c) { return c + " = excluded." + c; });
}

namespace {

// Keys and Vals walk the map in the same key order, so the n-th column name always belongs to the
// n-th bound value. Every statement here relies on that.
std::vector<std::string> Keys(const ValueMap& values) {
  std::vector<std::string> out;
  for (const auto& [k, v] : values) out.push_back(k);
  return out;
}

Args Vals(const ValueMap& values) {
  Args out;
  for (const auto& [k, v] : values) out.push_back(v);
  return out;
}

}  // namespace

std::string BuildUpsertSQL(Engine engine, std::string_view table, const ValueMap& values,
                           const std::vector<std::string>& conflictColumns, const std::vector<std::string>& updateColumns) {
  auto cols = Keys(values);
  // One placeholder per column: values for a and b give "(a, b) VALUES (?, ?)", with the arguments
  // bound in that order.
  std::vector<std::string> marks(cols.size(), "?");
  std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", table, Join(cols, ", "), Join(marks, ", "));
  if (conflictColumns.size() == 1) return sql + GetUpsertSuffix(engine, conflictColumns[0], updateColumns);
  return sql + GetUpsertSuffixMultiCol(engine, conflictColumns, updateColumns);
}

// The row's values are bound once, as a one-row SOURCE whose columns are named after the table's;
// matching, updating and inserting then all refer to SOURCE. Conflict and update columns must
// therefore be among the keys of values. The arguments are Vals(values), one for each column.
std::string BuildMergeSQL(std::string_view table, const ValueMap& values, const std::vector<std::string>& conflictColumns,
                          const std::vector<std::string>& updateColumns) {
  auto cols = Keys(values);
  // The same text serves as a comparison in the ON clause, joined by AND, and as an assignment in
  // UPDATE SET, joined by commas.
  auto match = [](const std::string& c) { return fmt::format("TARGET.[{0}] = SOURCE.[{0}]", c); };
  return fmt::format(
      "\n\t\tMERGE INTO {} AS TARGET"
      "\n\t\tUSING (SELECT {}) AS SOURCE"
      "\n\t\tON {}"
      "\n\t\tWHEN MATCHED THEN"
      "\n\t\t\tUPDATE SET {}"
      "\n\t\tWHEN NOT MATCHED THEN"
      "\n\t\t\tINSERT ({}) VALUES ({});",
      table, JoinEach(cols, ", ", [](const std::string& c) { return "? AS " + c; }),
      JoinEach(conflictColumns, " AND ", match), JoinEach(updateColumns, ", ", match),
      JoinEach(cols, ", ", [](const std::string& c) { return "[" + c + "]"; }),
      JoinEach(cols, ", ", [](const std::string& c) { return "SOURCE.[" + c + "]"; }));
}

comm::Error ExecuteUpsert(std::string_view table, const ValueMap& values, const std::vector<std::string>& conflictColumns,
                          const std::vector<std::string>& updateColumns, Conn* conn) {
  if (auto err = CheckIdentifiers(table, values, conflictColumns, updateColumns)) return err;
  return OnConn(conn, [&](Conn& c) {
    // Passing the connection on keeps the MERGE on the one whose engine was just asked; a null
    // here would lease a second one.
    if (c.engine() == Engine::SQLServer) return executeMerge(table, values, conflictColumns, updateColumns, &c);
    return ErrOf(c.Exec(BuildUpsertSQL(c.engine(), table, values, conflictColumns, updateColumns), Vals(values)));
  });
}

comm::Error executeMerge(std::string_view table, const ValueMap& values, const std::vector<std::string>& conflictColumns,
                         const std::vector<std::string>& updateColumns, Conn* conn) {
  // Checked again because this function can also be called directly, without going through
  // ExecuteUpsert.
  if (auto err = CheckIdentifiers(table, values, conflictColumns, updateColumns)) return err;
  std::string sql = BuildMergeSQL(table, values, conflictColumns, updateColumns);
  return OnConn(conn, [&](Conn& c) { return ErrOf(c.Exec(sql, Vals(values))); });
}

comm::Result<std::string> BuildInsertOrUpdateSQL(Engine e, const sql::TableDef& def,
                                                 const std::vector<std::string>& columns,
                                                 const std::vector<std::string>& conflictColumns,
                                                 const std::vector<std::string>& updateColumns) {
  if (e == Engine::SQLServer) return comm::Fail("InsertOrUpdate 不支持 SQL Server，请使用 ExecuteUpsert");
  auto q = [e](const std::string& c) { return sql::QuoteIdent(c, e); };
  std::vector<std::string> marks(columns.size(), "?");
  std::string body = fmt::format("INTO {} ({}) VALUES ({})", sql::QuoteIdent(def.name, e), JoinEach(columns, ", ", q),
                                 Join(marks, ", "));
  // REPLACE deletes the conflicting row before inserting, so columns missing from the list fall
  // back to their defaults rather than keep their old values. Conflict and update columns play no
  // part: any unique key of the table can trigger it.
  if (e == Engine::SQLite) return "INSERT OR REPLACE " + body;
  if (e == Engine::MySQL)
    return "INSERT " + body + " ON DUPLICATE KEY UPDATE " +
           JoinEach(updateColumns, ", ", [&](const std::string& c) { return q(c) + " = VALUES(" + q(c) + ")"; });
  return "INSERT " + body + " ON CONFLICT (" + JoinEach(conflictColumns, ", ", q) + ") DO UPDATE SET " +
         JoinEach(updateColumns, ", ", [&](const std::string& c) { return q(c) + " = excluded." + q(c); });
}

comm::Error InsertOrUpdate(const sql::TableDef& def, const ValueMap& record, const std::vector<std::string>& conflictColumns,
                           const std::vector<std::string>& updateColumns, Conn* conn) {
  const auto cols = Keys(record);
  for (const auto* list : {&cols, &conflictColumns, &updateColumns})
    if (auto err = CheckColumns(def, *list)) return err;
  // The text can only be built once the connection is known, as its engine decides the form. On
  // SQL Server the builder's error comes back before any statement runs.
  return OnConn(conn, [&](Conn& c) {
    auto sql = BuildInsertOrUpdateSQL(c.engine(), def, cols, conflictColumns, updateColumns);
    if (!sql) return sql.error();
    return ErrOf(c.Exec(*sql, Vals(record)));
  });
}

// Gives the two pieces that InsertRows puts around the rows. With no conflict columns MySQL and
// PostgreSQL get a plain INSERT, so a duplicate key then fails the statement instead of being
// skipped.
comm::Result<InsertIgnoreForm> BuildInsertIgnoreForm(Engine e, const std::vector<std::string>& conflictColumns) {
  switch (e) {
    case Engine::SQLServer:
      return comm::Fail("BatchInsertIgnore 不支持 SQL Server，请逐条使用 ExecuteInsertIgnore");
    case Engine::SQLite: return InsertIgnoreForm{"INSERT OR IGNORE", ""};
    case Engine::MySQL: {
      if (conflictColumns.empty()) return InsertIgnoreForm{"INSERT", ""};
      // Only key conflicts are skipped (INSERT IGNORE would also hide other errors).
      std::string c = sql::QuoteIdent(conflictColumns[0], e);
      // Setting a column to its own value changes nothing, so the existing row stays as it is and
      // the duplicate raises no error. One column is enough for that.
      return InsertIgnoreForm{"INSERT", " ON DUPLICATE KEY UPDATE " + c + " = " + c};
    }
    case Engine::Postgres: break;
  }
  if (conflictColumns.empty()) return InsertIgnoreForm{"INSERT", ""};
  return InsertIgnoreForm{
      "INSERT", " ON CONFLICT (" +
                    JoinEach(conflictColumns, ", ", [e](const std::string& c) { return sql::QuoteIdent(c, e); }) +
                    ") DO NOTHING"};
}

comm::Error BatchInsertIgnore(const sql::TableDef& def, const std::vector<ValueMap>& records,
                              const std::vector<std::string>& conflictColumns, Conn* conn) {
  if (records.empty()) return {};
  // The first record fixes the column list for the whole statement, and only its columns need
  // checking, because the loop below refuses records with other columns.
  const auto cols = Keys(records.front());
  for (const auto* list : {&cols, &conflictColumns})
    if (auto err = CheckColumns(def, *list)) return err;
  std::vector<Args> rows;
  rows.reserve(records.size());
  for (const auto& r : records) {
    // The rows share one column list, so a record with a missing or extra column would have its
    // values land under the wrong names.
    if (Keys(r) != cols) return "BatchInsertIgnore: records differ in their columns";
    rows.push_back(Vals(r));
  }
  return OnConn(conn, [&](Conn& c) {
    auto form = BuildInsertIgnoreForm(c.engine(), conflictColumns);
    if (!form) return form.error();
    return ErrOf(c.InsertRows(def.name, cols, rows, rows.size(), form->verb, form->tail));
  });
}

// ---- catalogue ----

bool TableExists(std::string_view table) {
  // A failed lease or query also reads as false, so false means "not found or could not be asked".
  // The two probes below behave the same way.
  auto r = OnConn(nullptr, [&](Conn& c) -> comm::Result<bool> { return sql::TableExists(c, table); });
  return r && *r;
}

bool ColumnExists(std::string_view table, std::string_view column) {
  auto r = OnConn(nullptr, [&](Conn& c) -> comm::Result<bool> { return sql::ColumnExists(c, table, column); });
  return r && *r;
}

bool IndexExists(std::string_view table, std::string_view index) {
  auto r = OnConn(nullptr, [&](Conn& c) -> comm::Result<bool> { return sql::IndexExists(c, table, index); });
  return r && *r;
}

std::string CreateIndexIfNotExistsSQL(Engine e, std::string_view table, std::string_view index,
                                      std::string_view columns) {
  // MySQL and SQL Server have no IF NOT EXISTS here: the caller counts first.
  if (e == Engine::MySQL || e == Engine::SQLServer) return fmt::format("CREATE INDEX {} ON {}({})", index, table, columns);
  return fmt::format("CREATE INDEX IF NOT EXISTS {} ON {}({})", index, table, columns);
}

void createIndexIfNotExists(std::string_view table, std::string_view index, std::string_view columns, Conn* conn) {
  (void)OnConn(conn, [&](Conn& c) -> comm::Error {
    // These engines settle existence within the statement itself, so no count is needed first.
    if (c.engine() != Engine::MySQL && c.engine() != Engine::SQLServer) {
      (void)c.Exec(CreateIndexIfNotExistsSQL(c.engine(), table, index, columns));
      return {};
    }
    // The index is created only when the count succeeded and is zero; if the count fails, nothing
    // is attempted.
    auto n = c.QueryI64(sql::IndexExistsSQL(c.engine()), {std::string(table), std::string(index)});
    if (n && *n == 0) (void)c.Exec(CreateIndexIfNotExistsSQL(c.engine(), table, index, columns));
    return {};
  });
}

// Does nothing for tables without an auto-increment key or when the largest key is not positive.
// Otherwise the counter is set so that the next generated key is the largest one plus 1: with a
// top key of 42 the next row gets 43. On SQLite a counter already higher is kept.
comm::Error ResetAutoIncrement(Conn& conn, const sql::TableDef& def) {
  if (def.key.shape != sql::KeyShape::AutoIncrement || def.key.columns.empty()) return {};
  Engine e = conn.engine();
  const std::string& key = def.key.columns[0];
  auto top = conn.QueryI64(fmt::format("SELECT MAX({}) FROM {}", sql::QuoteIdent(key, e), sql::QuoteIdent(def.name, e)));
  if (!top) return top.error();
  if (*top <= 0) return {};
  comm::Result<uint64_t> r;
  switch (e) {
    case Engine::SQLite: {
      // sqlite_sequence has no unique key: update the row, or add the one missing.
      r = conn.Exec("UPDATE sqlite_sequence SET seq = ? WHERE name = ? AND seq < ?", {*top, def.name, *top});
      // No row updated can mean two things: the table has no entry yet, or its counter is already
      // at or above the top key. The count tells them apart: with top 42 and seq 50 the entry
      // exists, and 50 stays.
      if (r && *r == 0) {
        auto have = conn.QueryI64("SELECT COUNT(*) FROM sqlite_sequence WHERE name = ?", {def.name});
        if (!have) return have.error();
        if (*have == 0) r = conn.Exec("INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)", {def.name, *top});
      }
      break;
    }
    case Engine::MySQL:
      // MySQL's setting names the next key to hand out, hence the plus 1. The other engines are
      // given the last key used.
      r = conn.Exec(fmt::format("ALTER TABLE {} AUTO_INCREMENT = {}", sql::QuoteIdent(def.name, e), *top + 1));
      break;
    case Engine::Postgres: {
      // The third argument, true, marks the value as already used, so the next nextval gives top +
      // 1. Being a SELECT, it is read as a row and returns here instead of through r.
      auto row = conn.QueryRow("SELECT setval(pg_get_serial_sequence(?, ?), ?, true)", {def.name, key, *top});
      if (!row) return row.error();
      return {};
    }
    case Engine::SQLServer:
      r = conn.Exec(fmt::format("DBCC CHECKIDENT ('{}', RESEED, {})", def.name, *top));
      break;
  }
  return ErrOf(r);
}

// ---- values ----

std::pair<std::string, Args> buildInClause(const std::vector<uint64_t>& ids) {
  std::string text = "(";
  Args values;
  values.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    text += i ? ", ?" : "?";
    values.emplace_back(ids[i]);
  }
  text += ")";
  return {text, values};
}

// Reads a number whatever kind the driver delivered it in. A missing key, another kind of value,
// unreadable text or a number too large gives 0, so 0 cannot be told from a stored zero. Signed
// integers are the exception, as they are cut rather than refused: -1 becomes 4294967295.
uint32_t GetUint32FromMap(const ValueMap& row, std::string_view key) {
  auto it = row.find(std::string(key));
  if (it == row.end()) return 0;
  const Value& v = it->second;
  switch (v.kind()) {
    case Value::Kind::U64: return v.AsU64() > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(v.AsU64());
    case Value::Kind::I64: return static_cast<uint32_t>(v.AsI64());  // low 32 bits
    case Value::Kind::F64: {
      double f = v.AsF64();
      // Written as a negation so that NaN, for which every comparison is false, is caught along
      // with negatives. The upper bound is 2^32; casting a double outside the target's range is
      // undefined. In range, the fraction is dropped: 3.9 gives 3.
      if (!(f >= 0) || f >= 4294967296.0) return 0;
      return static_cast<uint32_t>(f);
    }
    case Value::Kind::Text: {
      bool ok = false;
      uint64_t n = sql::ParseU64(v.AsText(), &ok);
      return ok && n <= 0xFFFFFFFFull ? static_cast<uint32_t>(n) : 0;
    }
    default: return 0;
  }
}

// Follows GetUint32FromMap, but a double that is too large becomes the greatest value instead of
// 0. A negative signed integer wraps, so -1 reads as 18446744073709551615.
uint64_t GetUint64FromMap(const ValueMap& row, std::string_view key) {
  auto it = row.find(std::string(key));
  if (it == row.end()) return 0;
  const Value& v = it->second;
  switch (v.kind()) {
    case Value::Kind::U64: return v.AsU64();
    case Value::Kind::I64: return static_cast<uint64_t>(v.AsI64());
    case Value::Kind::F64: {
      double f = v.AsF64();
      if (!(f >= 0)) return 0;
      // The bound is 2^64, which a double holds exactly. UINT64_MAX itself has no exact double and
      // would round up to this same number.
      if (f >= 18446744073709551616.0) return UINT64_MAX;
      return static_cast<uint64_t>(f);
    }
    case Value::Kind::Text: {
      bool ok = false;
      uint64_t n = sql::ParseU64(v.AsText(), &ok);
      return ok ? n : 0;
    }
    default: return 0;
  }
}

bool CheckDBConnection() {
  auto h = DatabaseHandle();
  // Without an open handle the ping is not tried and the answer is false.
  return h && h->Ping();
}

}  // namespace db
