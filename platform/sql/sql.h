// The SQL access layer: one handle over a pool of connections on one of four
// engines (SQLite, MySQL, PostgreSQL, SQL Server).
//
// Statement text uses "?" placeholders; every value is bound. A list value
// (Value::List) after "IN" expands to one placeholder per item, all bound in
// one statement (more values than the engine binds at once is an Invalid
// error). Only where the caller says so (Value::SplitList) is a statement
// with a list above 500 items run in runs of 500 (reads concatenated, writes
// summed in one transaction). Results are read as text and converted in C++.
//
// Identifiers written into statement text must come from code, never from
// input.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/error.h"
#include "platform/sql/engine.h"
#include "platform/sql/value.h"

namespace platform::sql {

// Kinds of the errors this layer returns (see platform/base/error.h):
//   NotFound     a single-row read found nothing; text kNotFound.
//   Duplicate    a unique or primary key conflict (the text names the key,
//                never the values), or DDL for an object that exists.
//   Unavailable  no connection could be made, the connection was lost, or
//                the handle is closed.
//   Internal     any other driver error, and misuse (placeholder and value
//                counts differ, an empty list, a finished transaction).

// The text of the error of a single-row read that found nothing.
inline constexpr std::string_view kNotFound = "record not found";

// Where and how to connect. Values are quoted per engine; nothing here is
// ever logged.
struct ConnParams {
  Engine engine = Engine::SQLite;
  std::string path;  // SQLite: the database file (created with mode 0600)
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string database;
  std::string charset = "utf8mb4";  // MySQL
  std::string sslmode = "disable";  // PostgreSQL
  std::string odbcDriver;           // SQL Server: FreeTDS ODBC library; empty: the installed one
  // MySQL and PostgreSQL: how long one attempt to reach the server may take,
  // so that an unreachable host fails in seconds rather than after the
  // system's TCP time-out (PostgreSQL takes at least 2).
  int connectTimeoutSeconds = 10;
};

// The connection text handed to the driver (tests and diagnostics only; it
// holds the password and must never be logged).
std::string ConnectString(const ConnParams& params);

struct PoolLimits {
  int maxOpen = 100;
  int maxIdle = 10;
  std::chrono::milliseconds maxLife = std::chrono::hours(1);
  std::chrono::milliseconds maxIdleTime = std::chrono::minutes(30);
  // With none idle and some out, how long a caller waits for one to come
  // back before opening another: opening costs far more than most
  // statements take (on PostgreSQL a new backend and a password exchange),
  // and a burst that opens connections beyond maxIdle closes them again as
  // soon as they come back.
  std::chrono::microseconds waitBeforeOpen = std::chrono::milliseconds(2);
};

struct OpenOptions {
  PoolLimits limits;
  bool silent = false;  // no access-layer log (maintenance and backup connections)
};

// One result row; every column is kept as text plus a NULL flag and read by
// the kind the caller asks for. Numbers are read tolerantly: leading blanks,
// digits up to the first non-digit, fractions cut toward zero.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<std::optional<std::string>> cells)
      : names_(std::move(names)), cells_(std::move(cells)) {}

  size_t size() const { return cells_.size(); }
  const std::vector<std::string>& Names() const;
  // Column position by name (exact), or -1.
  int IndexOf(std::string_view name) const;

  bool IsNull(size_t i) const;
  const std::optional<std::string>& Cell(size_t i) const;
  std::string Text(size_t i) const;  // NULL: ""
  int64_t I64(size_t i) const;
  uint64_t U64(size_t i) const;
  uint32_t U32(size_t i) const;
  double F64(size_t i) const;
  // NULL or unparsable: nullopt.
  std::optional<DateTime> Time(size_t i) const;
  // Unix seconds of a date-time column; NULL or year <= 1970: 0.
  int64_t UnixTime(size_t i) const;

  // By column name; a missing column reads as NULL.
  bool IsNull(std::string_view name) const;
  std::string Text(std::string_view name) const;
  int64_t I64(std::string_view name) const;
  uint64_t U64(std::string_view name) const;
  uint32_t U32(std::string_view name) const;
  double F64(std::string_view name) const;
  std::optional<DateTime> Time(std::string_view name) const;
  int64_t UnixTime(std::string_view name) const;

  void SetEngine(Engine e) { engine_ = e; }

 private:
  friend class ConnOps;  // refills one row in place for QueryEach
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<std::optional<std::string>> cells_;
  Engine engine_ = Engine::SQLite;
};

using Rows = std::vector<Row>;

class Pool;
struct PooledConn;

// A connection leased from the pool (or pinned by a transaction). Not
// thread-safe; one user at a time. A function that holds one never leases a
// second: pass it down instead.
class Conn {
 public:
  Engine engine() const;

  // Runs a statement; the result is the number of rows matched.
  base::Result<uint64_t> Exec(std::string_view sql, const Args& args = {});
  base::Result<Rows> Query(std::string_view sql, const Args& args = {});
  // Hands the rows to fn one at a time as they are read and keeps none, for
  // reads too large to hold twice. The row is valid only during the call;
  // fn must not throw.
  base::Error QueryEach(std::string_view sql, const Args& args, const std::function<void(const Row&)>& fn);
  // The first row; none: the not-found error.
  base::Result<Row> QueryRow(std::string_view sql, const Args& args = {});
  // Single number of a COUNT/MAX style query; NULL reads as 0.
  base::Result<int64_t> QueryI64(std::string_view sql, const Args& args = {});

  // INSERT of one row, returning the key the engine generated, read on this
  // connection: RETURNING (SQLite, PostgreSQL), LAST_INSERT_ID() (MySQL),
  // OUTPUT INSERTED (SQL Server). Identifiers are quoted.
  base::Result<uint64_t> InsertId(std::string_view table, const std::vector<std::string>& columns, const Args& values,
                                  std::string_view keyColumn);

  // Multi-row INSERT of `rows` (each in the order of `columns`), at most
  // rowsPerStatement rows per statement (also capped by the engine's limit on
  // parameters). `verb` is "INSERT", "INSERT OR IGNORE", "INSERT OR REPLACE"
  // or "INSERT IGNORE"; `tail` is appended to each statement (conflict
  // clauses). The result is the number of rows affected.
  base::Result<uint64_t> InsertRows(std::string_view table, const std::vector<std::string>& columns,
                                    const std::vector<Args>& rows, size_t rowsPerStatement = 100,
                                    std::string_view verb = "INSERT", std::string_view tail = {});

  // Multi-row INSERT of rows (each in the order of `columns`) into a table
  // whose key the engine generates: the keys issued, in the order of rows.
  // Rows go in statements of 64, 16, 4 and 1 rows, so that few statement
  // texts are kept prepared. Keys are read back with RETURNING (SQLite,
  // PostgreSQL: each statement's keys rise in the order of its rows); on
  // MySQL as the first key of each statement and those after it, where the
  // server issues one statement's keys without a gap
  // (innodb_autoinc_lock_mode 0 or 1; spaced by auto_increment_increment),
  // else one row per statement, as on SQL Server.
  base::Result<std::vector<uint64_t>> InsertIds(std::string_view table, const std::vector<std::string>& columns,
                                                const std::vector<Args>& rows, std::string_view keyColumn);

  // Runs fn inside a transaction on this connection: committed when fn
  // succeeds, else rolled back. On a connection that is already inside a
  // transaction, fn joins it and the outer transaction decides.
  base::Error Transact(const std::function<base::Error(Conn&)>& fn);
  bool InTransaction() const;

  // SQLite: whether this connection's commits copy the log into the
  // database once it holds 1000 pages (on when leased). A caller that runs
  // checkpoints on a schedule of its own turns it off around its writes and
  // back on after. No effect on the other engines.
  void SetCheckpointOnCommit(bool on);

  // SQLite: copies the log into the database file (a checkpoint); no effect
  // on the other engines. Checkpoints of one database file in this process
  // run one at a time, whatever handle runs them.
  //  - Passive: copies what no reader still needs while writers go on. It
  //    runs only when a commit of this process has ended since the last
  //    checkpoint ended (else ran is false): up to SQLite 3.51.2 a checkpoint
  //    that starts on a log already wholly copied, while a commit starts the
  //    log over, loses committed pages.
  //  - PassiveWritersHeld: the same, always, for a caller that holds the
  //    write lock through another connection of the database for the whole
  //    call (no commit can then start the log over). It lets the next commit
  //    start the log over once everything in it is copied.
  //  - Restart: waits for writers and for readers of the log, copies it
  //    whole and lets the next commit start it over.
  // Passive and PassiveWritersHeld do not wait for a checkpoint under way:
  // ran is false.
  enum class LogCopy { Passive, PassiveWritersHeld, Restart };
  struct LogCopied {
    bool ran = false;
    int64_t frames = 0;  // in the log
    int64_t copied = 0;  // of those, in the database file
  };
  base::Result<LogCopied> CopyLog(LogCopy how);

  // Statements this connection has sent to the engine since it was opened.
  uint64_t StatementCount() const;
  // Statements that failed on this connection since it was opened: a caller
  // that runs code it does not own inside its transaction learns from it
  // whether a failure was swallowed there (on PostgreSQL any failure leaves
  // the whole transaction unable to commit).
  uint64_t FailureCount() const;
  // A number that tells the handles of this process apart (never reused
  // while the process runs), for caches of what one database holds.
  uint64_t HandleSerial() const;
  // MySQL and PostgreSQL: whether the server flushes its log at every
  // commit (innodb_flush_log_at_trx_commit, a binary log synced at every
  // commit; fsync and synchronous_commit), read once per handle; settings
  // that cannot be read count as flushing. SQLite and SQL Server: true.
  bool CommitsFlushLog();

 protected:
  explicit Conn(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<Pool> pool_;
  PooledConn* pc_ = nullptr;
  friend class Pool;
  friend class Transaction;
};

// RAII lease: the connection goes back to the pool when the lease ends (or is
// discarded when it failed at connection level).
class Lease : public Conn {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();

 private:
  friend class Pool;
  friend class Handle;
  explicit Lease(std::shared_ptr<Pool> pool, PooledConn* pc);
};

// A transaction pinned to one connection. Rolled back unless committed.
// SQLite write transactions begin with BEGIN IMMEDIATE.
class Transaction : public Conn {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  base::Error Commit();
  base::Error Rollback();

 private:
  friend class Handle;
  explicit Transaction(Lease&& lease);
  Lease lease_;
  bool open_ = true;
};

struct PoolStats {
  int open = 0;
  int idle = 0;
  int waiting = 0;
};

// The database handle: safe for concurrent use by any number of threads.
class Handle {
 public:
  // Opens the pool and one first connection (which reports a failure to
  // connect at once).
  static base::Result<std::shared_ptr<Handle>> Open(const ConnParams& params, const OpenOptions& options = {});
  ~Handle();

  Engine engine() const;
  std::string_view EngineName() const { return sql::EngineName(engine()); }

  // Leases a connection, waiting while every allowed connection is in use.
  base::Result<Lease> Acquire();
  base::Result<Transaction> Begin();

  // Convenience forms that lease one connection for one statement.
  base::Result<uint64_t> Exec(std::string_view sql, const Args& args = {});
  base::Result<Rows> Query(std::string_view sql, const Args& args = {});
  base::Result<Row> QueryRow(std::string_view sql, const Args& args = {});
  base::Result<int64_t> QueryI64(std::string_view sql, const Args& args = {});
  base::Result<uint64_t> InsertId(std::string_view table, const std::vector<std::string>& columns, const Args& values,
                                  std::string_view keyColumn);
  base::Result<uint64_t> InsertRows(std::string_view table, const std::vector<std::string>& columns,
                                    const std::vector<Args>& rows, size_t rowsPerStatement = 100,
                                    std::string_view verb = "INSERT", std::string_view tail = {});

  // Runs fn on `conn` when given, else on a freshly leased connection.
  // fn returns base::Error or a base::Result.
  template <class F>
  auto With(Conn* conn, F&& fn) -> decltype(fn(*conn)) {
    if (conn) return fn(*conn);
    auto lease = Acquire();
    if (!lease) {
      if constexpr (std::is_same_v<decltype(fn(*conn)), base::Error>) {
        return lease.error();
      } else {
        return std::unexpected(lease.error());
      }
    }
    return fn(*lease);
  }
  // Runs fn inside a transaction: committed when fn succeeds, else rolled back.
  base::Error Transact(const std::function<base::Error(Transaction&)>& fn);

  // True when a connection can be leased and answers a ping.
  bool Ping();
  void Close();
  bool Closed() const;
  PoolStats Stats() const;
  // Changes the pool limits of an open handle.
  void SetLimits(const PoolLimits& limits);

 private:
  Handle() = default;
  std::shared_ptr<Pool> pool_;
};

// ---- dialect ----

// "LIMIT n OFFSET m" or the engine's form; no limit: offset only. SQL Server
// needs an ORDER BY before it.
std::string LimitOffset(Engine engine, std::optional<uint64_t> limit, uint64_t offset = 0);
// CAST(x AS <text type>) for "id as text" LIKE conditions.
std::string CastToText(Engine engine, std::string_view expr);

// ---- date-times ----

// The engine's canonical bound text of an instant (local time, or UTC when
// t.utc): SQLite and PostgreSQL "YYYY-MM-DD HH:MM:SS[.ffffff]+HH:MM", SQL
// Server "YYYY-MM-DD HH:MM:SS[.fffffff] +HH:MM", MySQL wall clock
// "YYYY-MM-DD HH:MM:SS[.fff]" without a zone.
std::string FormatDBTime(const DateTime& t, Engine engine);
// The same into out, whose buffer is reused.
void FormatDBTimeInto(std::string& out, const DateTime& t, Engine engine);
// Parses a stored date-time: date, blank or 'T', time, optional fraction,
// optional zone (Z, +HH, +HH:MM, +HHMM, blank before it allowed), or the date
// alone. Text without a zone is UTC on SQLite and local time elsewhere.
std::optional<DateTime> ParseDBTime(std::string_view text, Engine engine);
// Unix seconds of a read value: none or a year up to 1970 gives 0.
int64_t DBTimeToUnix(const std::optional<DateTime>& t);

// ---- change notices ----

// Lets a cache of stored data learn that the data changed without reading it
// again. `touches` is asked about every statement that may write (any but a
// SELECT) once it ran without error; when it answers true, `changed` is
// called at once and, for a statement inside a transaction, again when that
// transaction ends (only then do other connections see the change). Both run
// on the statement's thread, for every handle of the process, and must be
// cheap and must not throw. Unset: nothing is asked.
struct ChangeWatch {
  std::function<bool(std::string_view sql)> touches;
  std::function<void()> changed;
};
void SetChangeWatch(ChangeWatch watch);

// ---- access-layer log ----

// Where entries of the access-layer log go. The program installs its clock
// text at start-up; entries are written while statements run, from any thread.
struct LogSink {
  // The entry's stamp (the program's local "YYYY/MM/DD HH:MM:SS"); unset: none.
  std::function<std::string()> timeText;
  // Writes one whole entry; unset: standard output (coloured on a terminal).
  std::function<void(std::string_view entry)> write;
};
void SetLogSink(LogSink sink);

// Slow-statement threshold (1 s); tests lower it.
void SetSlowThresholdForTest(std::chrono::milliseconds threshold);
// Redirects the access-layer log (stdout by default); -1 restores it.
void SetLogFdForTest(int fd);

}  // namespace platform::sql
