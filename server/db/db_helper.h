// Engine differences of the database layer in one place: Unix-time
// expressions, insert-or-update forms, catalogue probes, index creation, IN
// lists and tolerant number reading.
//
// Values are always bound; table, column and index names come from the
// program's own definitions (the upsert forms check them against the table
// registry).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/sql/schema.h"
#include "platform/sql/sql.h"
#include "server/comm/comm_error.h"
#include "server/db/db_init.h"

namespace db {

using platform::sql::Args;
using platform::sql::Conn;
using platform::sql::Engine;
using platform::sql::Value;

// Column name -> value, in column-name order.
using ValueMap = std::map<std::string, Value>;

// The connection one record operation runs on. Every operation takes an
// optional trailing connection: the caller's (a transaction such as the
// registration's, or a connection it already holds) or, when none is given,
// one leased for that operation alone. An operation that calls another
// passes its connection down, so no call ever holds two leases at once.
class OpConn {
 public:
  explicit OpConn(platform::sql::Conn* given) {
    if (given) {
      conn_ = given;
      return;
    }
    auto h = DatabaseHandle();
    if (!h) {
      err_ = comm::Error::Unavailable("数据库未初始化");
      return;
    }
    auto lease = h->Acquire();
    if (!lease) {
      err_ = lease.error();
      return;
    }
    lease_.emplace(std::move(*lease));
    conn_ = &*lease_;
  }
  OpConn(const OpConn&) = delete;
  OpConn& operator=(const OpConn&) = delete;

  explicit operator bool() const { return conn_ != nullptr; }
  platform::sql::Conn* operator->() const { return conn_; }
  platform::sql::Conn& operator*() const { return *conn_; }
  platform::sql::Conn* get() const { return conn_; }
  platform::sql::Engine engine() const { return conn_->engine(); }

  // Why no connection could be had.
  const comm::Error& error() const { return err_; }
  std::unexpected<comm::Error> fail() const { return std::unexpected(err_); }

 private:
  std::optional<platform::sql::Lease> lease_;
  platform::sql::Conn* conn_ = nullptr;
  comm::Error err_;
};

// Runs fn on the connection OpConn gives; fn returns comm::Error or a
// comm::Result, and so does OnConn (the lease's error when none could be had).
template <class F>
auto OnConn(Conn* conn, F&& fn) -> decltype(fn(*conn)) {
  OpConn c(conn);
  if (!c) {
    if constexpr (std::is_same_v<decltype(fn(*conn)), comm::Error>) return c.error();
    else return c.fail();
  }
  return fn(*c);
}

// Calls fn(chunk) for consecutive runs of at most n items, in order; stops at
// and returns the first error.
template <class T, class F>
comm::Error ForEachChunk(const std::vector<T>& items, size_t n, F&& fn) {
  for (size_t from = 0; from < items.size(); from += n) {
    size_t to = std::min(items.size(), from + n);
    if (auto err = fn(std::vector<T>(items.begin() + static_cast<std::ptrdiff_t>(from),
                                     items.begin() + static_cast<std::ptrdiff_t>(to))))
      return err;
  }
  return {};
}

// Conditions joined by AND with their bound values, in the order added.
class Conditions {
 public:
  Conditions& Add(std::string_view cond, const Args& values = {}) {
    if (!text_.empty()) text_ += " AND ";
    text_ += cond;
    args_.insert(args_.end(), values.begin(), values.end());
    return *this;
  }
  bool empty() const { return text_.empty(); }
  // " WHERE a AND b", or "" without conditions.
  std::string Where() const;
  const std::string& Text() const { return text_; }
  const Args& args() const { return args_; }

 private:
  std::string text_;
  Args args_;
};

// ---- engine ----

// The engine is read once, when the database is opened, and kept by the
// handle: take it from the connection in hand (conn.engine()) or from
// DatabaseHandle()->engine(). Helpers that write engine-specific text take it
// as their first argument; those that run statements ask their connection.

// ---- time expressions ----

std::string GetFromUnixTimeExpr(Engine engine, std::string_view expr);
std::string GetUnixTimestampExpr(Engine engine, std::string_view expr);
// The decimal text of an integer expression, for matching part of an id with
// LIKE.
std::string IntegerTextExpr(Engine engine, std::string_view expr);

// Generated ids: Conn::InsertId (platform/sql) inserts one row and reads its
// key on the same connection.

// ---- insert-or-update ----

std::string GetUpsertSuffix(Engine engine, std::string_view conflictColumn, const std::vector<std::string>& updateColumns);
std::string GetUpsertSuffixMultiCol(Engine engine, const std::vector<std::string>& conflictColumns,
                                    const std::vector<std::string>& updateColumns);
// The text ExecuteUpsert runs (not SQL Server).
std::string BuildUpsertSQL(Engine engine, std::string_view table, const ValueMap& values,
                           const std::vector<std::string>& conflictColumns, const std::vector<std::string>& updateColumns);
// The MERGE statement of SQL Server.
std::string BuildMergeSQL(std::string_view table, const ValueMap& values, const std::vector<std::string>& conflictColumns,
                          const std::vector<std::string>& updateColumns);

// Inserts one row, or on a key conflict updates updateColumns. Table and
// columns must be those of a registered definition ("非法的标识符: %s").
// conn: run on it; null: on a leased connection.
comm::Error ExecuteUpsert(std::string_view table, const ValueMap& values, const std::vector<std::string>& conflictColumns,
                          const std::vector<std::string>& updateColumns, Conn* conn = nullptr);
comm::Error executeMerge(std::string_view table, const ValueMap& values, const std::vector<std::string>& conflictColumns,
                         const std::vector<std::string>& updateColumns, Conn* conn = nullptr);

// One whole record (its column values as the record layer prepared them):
// SQLite replaces a conflicting row as a whole (INSERT OR REPLACE); MySQL and
// PostgreSQL update updateColumns of the existing row. SQL Server refuses.
comm::Error InsertOrUpdate(const platform::sql::TableDef& def, const ValueMap& record,
                           const std::vector<std::string>& conflictColumns, const std::vector<std::string>& updateColumns,
                           Conn* conn = nullptr);
// Many records in one statement, skipping those that conflict on a key.
// SQL Server refuses.
comm::Error BatchInsertIgnore(const platform::sql::TableDef& def, const std::vector<ValueMap>& records,
                              const std::vector<std::string>& conflictColumns, Conn* conn = nullptr);
// The statement texts of the two forms above; on SQL Server the error the
// operation returns.
comm::Result<std::string> BuildInsertOrUpdateSQL(Engine engine, const platform::sql::TableDef& def,
                                                 const std::vector<std::string>& columns,
                                                 const std::vector<std::string>& conflictColumns,
                                                 const std::vector<std::string>& updateColumns);
// The verb before INTO ("INSERT OR IGNORE" or "INSERT") and the conflict
// clause after the rows.
struct InsertIgnoreForm {
  std::string verb;
  std::string tail;
};
comm::Result<InsertIgnoreForm> BuildInsertIgnoreForm(Engine engine, const std::vector<std::string>& conflictColumns);

// ---- catalogue ----

bool TableExists(std::string_view table);
bool ColumnExists(std::string_view table, std::string_view column);
bool IndexExists(std::string_view table, std::string_view index);
// The creating statement of createIndexIfNotExists (MySQL and SQL Server
// count the index first with the index probe).
std::string CreateIndexIfNotExistsSQL(Engine engine, std::string_view table, std::string_view index,
                                      std::string_view columns);
// Errors are ignored.
void createIndexIfNotExists(std::string_view table, std::string_view index, std::string_view columns,
                            Conn* conn = nullptr);
// Sets the table's auto-increment counter to its largest key, so the next
// insert continues above the rows copied in with explicit ids.
comm::Error ResetAutoIncrement(Conn& conn, const platform::sql::TableDef& def);

// ---- values ----

// "(?, ?, ?)" and the ids as values; an empty list gives "()".
std::pair<std::string, Args> buildInClause(const std::vector<uint64_t>& ids);
uint32_t GetUint32FromMap(const ValueMap& row, std::string_view key);
uint64_t GetUint64FromMap(const ValueMap& row, std::string_view key);

// True when a handle is open and a connection answers a ping.
bool CheckDBConnection();

}  // namespace db
