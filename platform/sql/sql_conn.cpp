// The pool, connections, statements and transactions over SOCI.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <soci/mysql/soci-mysql.h>
#include <soci/odbc/soci-odbc.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <fmt/format.h>

#include "platform/sql/schema.h"
#include "platform/sql/sql.h"
#include "platform/sql/sql_text.h"

namespace platform::sql {

using Clock = std::chrono::steady_clock;

namespace {

std::atomic<int64_t> gSlowMs{1000};
std::atomic<int> gLogFd{-1};
std::atomic<std::shared_ptr<const LogSink>> gLogSink{std::make_shared<const LogSink>()};

const soci::backend_factory& Factory(Engine e) {
  static std::once_flag once;
  std::call_once(once, [] {
    soci::register_factory_sqlite3();
    soci::register_factory_mysql();
    soci::register_factory_postgresql();
    soci::register_factory_odbc();
  });
  switch (e) {
    case Engine::SQLite: return *soci::factory_sqlite3();
    case Engine::MySQL: return *soci::factory_mysql();
    case Engine::Postgres: return *soci::factory_postgresql();
    case Engine::SQLServer: return *soci::factory_odbc();
  }
  return *soci::factory_sqlite3();
}

// Access-layer log entry on standard output: errors and slow statements, with
// the statement's placeholders only (never a bound value).
void LogStatement(std::string_view what, Clock::duration took, int64_t rows, std::string_view sql) {
  auto sink = gLogSink.load();
  int fd = gLogFd.load();  // a test's descriptor comes first
  bool toSink = fd < 0 && sink->write;
  if (fd < 0) fd = STDOUT_FILENO;
  static const bool color = isatty(STDOUT_FILENO);
  bool useColor = color && fd == STDOUT_FILENO && !toSink;
  std::string stamp = sink->timeText ? sink->timeText() : std::string();
  if (!stamp.empty()) stamp += ' ';
  double ms = std::chrono::duration<double, std::milli>(took).count();
  std::string line = fmt::format("\r\n{}{}{}{} [{:.3f}ms] [rows:{}] {}\n", stamp, useColor ? "\x1b[33m" : "", what,
                                 useColor ? "\x1b[0m" : "", ms, rows, sql);
  if (toSink) {
    sink->write(line);
    return;
  }
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

// The part of a duplicate-key message that names the key, without the value.
std::string Between(const std::string& s, std::string_view open, char close) {
  auto a = s.find(open);
  if (a == std::string::npos) return {};
  a += open.size();
  auto b = s.find(close, a);
  return s.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

struct MappedError {
  std::string text;
  base::ErrorKind kind = base::ErrorKind::Internal;
  bool connectionLost = false;

  base::Error Err() && { return base::Error(kind, std::move(text)); }
};

// Turns a driver error into our error: the kind from the driver's code, and a
// text that never holds the query context SOCI appends (it lists the bound
// values) nor a value echoed by a driver.
MappedError MapError(const std::exception& ex) {
  MappedError m;
  auto* se = dynamic_cast<const soci::soci_error*>(&ex);
  if (!se) {
    m.text = ex.what();
    return m;
  }
  m.text = se->get_error_message();
  m.connectionLost = se->get_error_category() == soci::soci_error::connection_error;
  if (m.connectionLost) m.kind = base::ErrorKind::Unavailable;
  // Creating what exists already (table, index, column, database): a
  // concurrent or earlier creation made it.
  bool exists = false;
  if (auto* me = dynamic_cast<const soci::mysql_soci_error*>(se)) {
    if (me->err_num_ == 1062 || me->err_num_ == 1586) {
      m.text = fmt::format("duplicate key (Error {}) on {}", me->err_num_, Between(m.text, "for key '", '\''));
      m.kind = base::ErrorKind::Duplicate;
    }
    exists = me->err_num_ == 1007 || me->err_num_ == 1050 || me->err_num_ == 1060 || me->err_num_ == 1061;
  } else if (auto* pe = dynamic_cast<const soci::postgresql_soci_error*>(se)) {
    std::string state = pe->sqlstate();
    if (state == "23505") {
      m.text = fmt::format("duplicate key (SQLSTATE 23505) on {}", Between(m.text, "constraint \"", '"'));
      m.kind = base::ErrorKind::Duplicate;
    } else if (auto nl = m.text.find('\n'); nl != std::string::npos) {
      m.text.resize(nl);  // DETAIL lines echo values
    }
    exists = state == "42P04" || state == "42P07" || state == "42701" || state == "42710";
  } else if (auto* oe = dynamic_cast<const soci::odbc_soci_error*>(se)) {
    int code = oe->native_error_code();
    if (code == 2627 || code == 2601) {
      std::string key = Between(m.text, "constraint '", '\'');
      if (key.empty()) key = Between(m.text, "index '", '\'');
      m.text = fmt::format("duplicate key (Error {}) on {}", code, key);
      m.kind = base::ErrorKind::Duplicate;
    }
    exists = code == 1801 || code == 1913 || code == 2705 || code == 2714;
  } else if (dynamic_cast<const soci::sqlite3_soci_error*>(se)) {
    // SQLite gives these no code of their own (SQLITE_CONSTRAINT, SQLITE_ERROR).
    auto at = m.text.find("UNIQUE constraint failed");
    if (at == std::string::npos) at = m.text.find("PRIMARY KEY constraint failed");
    if (at != std::string::npos) {
      m.text = "duplicate key (SQLITE_CONSTRAINT) " + m.text.substr(at);
      m.kind = base::ErrorKind::Duplicate;
    }
    exists = m.text.find("already exists") != std::string::npos || m.text.find("duplicate column name") != std::string::npos;
  }
  if (exists) m.kind = base::ErrorKind::Duplicate;
  // One line: driver texts (libpq's connection errors) span several.
  std::string flat;
  for (char c : m.text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    if (c == ' ' && (flat.empty() || flat.back() == ' ')) continue;
    flat.push_back(c);
  }
  while (!flat.empty() && flat.back() == ' ') flat.pop_back();
  m.text = std::move(flat);
  return m;
}

int64_t ClampU64(uint64_t v) {
  return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
}

}  // namespace

void SetSlowThresholdForTest(std::chrono::milliseconds threshold) { gSlowMs = threshold.count(); }
void SetLogFdForTest(int fd) { gLogFd = fd; }
void SetLogSink(LogSink sink) { gLogSink.store(std::make_shared<const LogSink>(std::move(sink))); }

struct PooledConn {
  std::unique_ptr<soci::session> sess;
  Clock::time_point created;
  Clock::time_point lastUsed;
  uint64_t statements = 0;
  bool broken = false;
  bool inTx = false;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(ConnParams params, OpenOptions options) : params_(std::move(params)), options_(std::move(options)) {
    Normalize(options_.limits);
  }
  ~Pool() { Close(); }

  Engine engine() const { return params_.engine; }
  bool silent() const { return options_.silent; }

  base::Result<PooledConn*> Get() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return base::Fail(base::ErrorKind::Unavailable, "sql: database is closed");
      DropExpiredLocked();
      if (!idle_.empty()) {
        PooledConn* pc = idle_.back();
        idle_.pop_back();
        return pc;
      }
      if (open_ < options_.limits.maxOpen) {
        ++open_;
        lk.unlock();
        auto pc = Connect();
        if (!pc) {
          lk.lock();
          --open_;
          cv_.notify_one();
        }
        return pc;
      }
      ++waiting_;
      cv_.wait(lk);
      --waiting_;
    }
  }

  void Put(PooledConn* pc) {
    std::unique_ptr<PooledConn> drop;
    {
      std::lock_guard lk(mu_);
      auto now = Clock::now();
      if (closed_ || pc->broken || pc->inTx || now - pc->created >= options_.limits.maxLife ||
          static_cast<int>(idle_.size()) >= options_.limits.maxIdle) {
        drop.reset(pc);
        --open_;
      } else {
        pc->lastUsed = now;
        idle_.push_back(pc);
      }
    }
    cv_.notify_one();
    drop.reset();  // closes outside the lock
  }

  void Close() {
    std::deque<PooledConn*> idle;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      idle.swap(idle_);
      open_ -= static_cast<int>(idle.size());
    }
    cv_.notify_all();
    for (auto* pc : idle) {
      try {
        pc->sess->close();
      } catch (...) {
      }
      delete pc;
    }
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  PoolStats Stats() const {
    std::lock_guard lk(mu_);
    return PoolStats{open_, static_cast<int>(idle_.size()), waiting_};
  }

  void SetLimits(PoolLimits limits) {
    Normalize(limits);
    {
      std::lock_guard lk(mu_);
      options_.limits = limits;
    }
    cv_.notify_all();
  }

 private:
  static void Normalize(PoolLimits& l) {
    if (l.maxOpen < 1) l.maxOpen = 100;
    if (l.maxIdle < 1) l.maxIdle = 10;
  }

  void DropExpiredLocked() {
    auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      PooledConn* pc = *it;
      if (now - pc->created >= options_.limits.maxLife || now - pc->lastUsed >= options_.limits.maxIdleTime) {
        delete pc;
        --open_;
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
  }

  base::Result<PooledConn*> Connect() {
    auto pc = std::make_unique<PooledConn>();
    pc->created = pc->lastUsed = Clock::now();
    try {
      if (params_.engine == Engine::SQLite) {
        if (params_.path.find('=') != std::string::npos) return base::Fail(base::ErrorKind::Invalid, "sql: SQLite path must not contain '='");
        // Create the file private to the service user before SQLite opens it;
        // its -wal and -shm files take the same mode.
        int fd = ::open(params_.path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
      }
      pc->sess = std::make_unique<soci::session>(Factory(params_.engine), ConnectString(params_));
      if (params_.engine == Engine::Postgres) {
        // Server notices ("... does not exist, skipping") are not errors; keep them off stderr.
        auto* be = static_cast<soci::postgresql_session_backend*>(pc->sess->get_backend());
        PQsetNoticeProcessor(be->conn_, [](void*, const char*) {}, nullptr);
      }
      if (params_.engine == Engine::SQLite) {
        for (const char* pragma : {"PRAGMA journal_mode=WAL;", "PRAGMA synchronous=NORMAL;", "PRAGMA busy_timeout=5000;"}) {
          try {
            std::string ignored;
            soci::indicator ind;
            *pc->sess << pragma, soci::into(ignored, ind);
          } catch (...) {
          }
        }
      }
    } catch (const std::exception& ex) {
      auto m = MapError(ex);
      m.kind = base::ErrorKind::Unavailable;  // no connection could be made
      return std::unexpected(std::move(m).Err());
    }
    return pc.release();
  }

  ConnParams params_;
  OpenOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PooledConn*> idle_;
  int open_ = 0;
  int waiting_ = 0;
  bool closed_ = false;
};

// ---- statements ----

namespace {

struct Binder {
  std::vector<long long> ints;
  std::vector<double> floats;
  std::vector<std::string> texts;
  std::vector<soci::indicator> inds;
  std::vector<soci::details::use_type_base*> uses;  // owned by the statement

  template <class T>
  void Use(soci::statement& st, T& v, soci::indicator* ind = nullptr) {
    soci::details::use_type_ptr p(ind ? new soci::details::use_type<T>(v, *ind) : new soci::details::use_type<T>(v));
    uses.push_back(p.get());
    st.exchange(p);
  }

  void Bind(soci::statement& st, const std::vector<const Value*>& values, Engine engine) {
    ints.reserve(values.size());
    floats.reserve(values.size());
    texts.reserve(values.size());
    inds.reserve(values.size());
    for (const Value* v : values) {
      switch (v->kind()) {
        case Value::Kind::Null:
          texts.emplace_back();
          inds.push_back(soci::i_null);
          Use(st, texts.back(), &inds.back());
          break;
        case Value::Kind::I64:
          ints.push_back(v->AsI64());
          Use(st, ints.back());
          break;
        case Value::Kind::U64:
          ints.push_back(ClampU64(v->AsU64()));
          Use(st, ints.back());
          break;
        case Value::Kind::F64:
          floats.push_back(v->AsF64());
          Use(st, floats.back());
          break;
        case Value::Kind::Text:
          texts.push_back(v->AsText());
          Use(st, texts.back());
          break;
        case Value::Kind::Time:
          texts.push_back(FormatDBTime(v->AsTime(), engine));
          Use(st, texts.back());
          break;
        case Value::Kind::List:
          break;  // expanded by BindText
      }
    }
  }

  // Converts the values into the backend's buffers; the describe step of
  // some backends runs the statement before execute() would do this.
  void PreUse() {
    for (auto* u : uses) u->pre_use();
  }
};

struct RawResult {
  uint64_t affected = 0;
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::shared_ptr<std::vector<std::string>> names;
};

}  // namespace

class ConnOps {
 public:
  // Runs one bound statement on pc. wantRows: read every row as text, into
  // the result or, with each, into one row handed to each per fetch.
  static base::Result<RawResult> Run(Pool& pool, PooledConn& pc, const BoundText& bt, bool wantRows,
                                     std::string_view logText,
                                     const std::function<void(const Row&)>* each = nullptr) {
    RawResult res;
    auto start = Clock::now();
    Engine engine = pool.engine();
    try {
      soci::statement st(*pc.sess);
      Binder binder;
      st.alloc();
      st.prepare(bt.text, soci::details::st_one_time_query);
      binder.Bind(st, bt.values, engine);
      st.define_and_bind();
      ++pc.statements;
      if (!wantRows) {
        st.execute(true);
        long long n = st.get_affected_rows();
        res.affected = n < 0 ? 0 : static_cast<uint64_t>(n);
      } else {
        // Describe first (the backend runs the statement here where it must),
        // then read every column as text so no driver type conversion applies.
        binder.PreUse();
        auto* be = st.get_backend();
        int ncols = be->prepare_for_describe();
        res.names = std::make_shared<std::vector<std::string>>();
        std::vector<std::string> cells(static_cast<size_t>(ncols));
        std::vector<soci::indicator> inds(static_cast<size_t>(ncols), soci::i_ok);
        for (int i = 1; i <= ncols; ++i) {
          soci::data_type dt;
          std::string name;
          be->describe_column(i, dt, name);
          res.names->push_back(std::move(name));
        }
        if (ncols > 0) {
          for (int i = 0; i < ncols; ++i) st.exchange(soci::into(cells[i], inds[i]));
          st.define_and_bind();
        }
        bool got = st.execute(true);
        Row one(res.names, std::vector<std::optional<std::string>>(static_cast<size_t>(ncols)));
        one.SetEngine(engine);
        uint64_t seen = 0;
        while (got && ncols > 0) {
          if (each) {
            // Assigning reuses each cell's buffer from the row before.
            for (int i = 0; i < ncols; ++i) {
              if (inds[i] == soci::i_null) {
                one.cells_[i].reset();
              } else {
                one.cells_[i] = cells[i];
              }
            }
            (*each)(one);
          } else {
            std::vector<std::optional<std::string>> row(static_cast<size_t>(ncols));
            for (int i = 0; i < ncols; ++i)
              if (inds[i] != soci::i_null) row[i] = cells[i];
            res.rows.push_back(std::move(row));
          }
          ++seen;
          got = st.fetch();
        }
        res.affected = seen;
      }
    } catch (const std::exception& ex) {
      auto m = MapError(ex);
      if (m.connectionLost || !Alive(pc)) {
        pc.broken = true;
        m.kind = base::ErrorKind::Unavailable;
      }
      if (!pool.silent()) LogStatement("SQL ERROR " + m.text, Clock::now() - start, 0, logText);
      return std::unexpected(std::move(m).Err());
    }
    auto took = Clock::now() - start;
    if (!pool.silent() && took >= std::chrono::milliseconds(gSlowMs.load()))
      LogStatement("SLOW SQL >= 1s", took, static_cast<int64_t>(res.affected), logText);
    return res;
  }

  static bool Alive(PooledConn& pc) {
    try {
      return pc.sess->is_connected();
    } catch (...) {
      return false;
    }
  }
};

// ---- Conn ----

Engine Conn::engine() const { return pool_->engine(); }
uint64_t Conn::StatementCount() const { return pc_ ? pc_->statements : 0; }

namespace {

base::Error TxStatement(Pool& pool, PooledConn& pc, std::string_view sql) {
  BoundText bt{std::string(sql), {}};
  auto r = ConnOps::Run(pool, pc, bt, false, sql);
  return r ? base::Error() : r.error();
}

// SQLite takes the write lock at BEGIN IMMEDIATE, so a later write waits out
// the busy time-out instead of failing at once.
const char* BeginText(Engine e) {
  if (e == Engine::SQLite) return "BEGIN IMMEDIATE";
  if (e == Engine::SQLServer) return "BEGIN TRANSACTION";
  return "BEGIN";
}

}  // namespace

bool Conn::InTransaction() const { return pc_ && pc_->inTx; }

base::Error Conn::Transact(const std::function<base::Error(Conn&)>& fn) {
  if (!pc_) return base::Error::Internal("sql: no connection");
  if (pc_->inTx) return fn(*this);
  if (auto err = TxStatement(*pool_, *pc_, BeginText(engine()))) return err;
  pc_->inTx = true;
  auto err = fn(*this);
  if (!err) err = TxStatement(*pool_, *pc_, "COMMIT");
  if (err && TxStatement(*pool_, *pc_, "ROLLBACK")) pc_->broken = true;
  pc_->inTx = false;
  return err;
}

base::Result<uint64_t> Conn::Exec(std::string_view sql, const Args& args) {
  if (!pc_) return base::Fail(base::ErrorKind::Internal, "sql: no connection");
  auto texts = BindText(sql, args);
  if (!texts) return std::unexpected(texts.error());
  // Runs of a long list form one write: all or nothing.
  bool ownTx = texts->size() > 1 && !pc_->inTx;
  if (ownTx) {
    if (auto err = TxStatement(*pool_, *pc_, BeginText(engine()))) return std::unexpected(err);
    pc_->inTx = true;
  }
  uint64_t total = 0;
  for (const auto& bt : *texts) {
    auto r = ConnOps::Run(*pool_, *pc_, bt, false, sql);
    if (!r) {
      if (ownTx) {
        if (TxStatement(*pool_, *pc_, "ROLLBACK")) pc_->broken = true;
        pc_->inTx = false;
      }
      return std::unexpected(r.error());
    }
    total += r->affected;
  }
  if (ownTx) {
    if (auto err = TxStatement(*pool_, *pc_, "COMMIT")) {
      if (TxStatement(*pool_, *pc_, "ROLLBACK")) pc_->broken = true;
      pc_->inTx = false;
      return std::unexpected(err);
    }
    pc_->inTx = false;
  }
  return total;
}

base::Result<Rows> Conn::Query(std::string_view sql, const Args& args) {
  if (!pc_) return base::Fail(base::ErrorKind::Internal, "sql: no connection");
  auto texts = BindText(sql, args);
  if (!texts) return std::unexpected(texts.error());
  Rows out;
  std::shared_ptr<const std::vector<std::string>> names;
  for (const auto& bt : *texts) {
    auto r = ConnOps::Run(*pool_, *pc_, bt, true, sql);
    if (!r) return std::unexpected(r.error());
    if (!names) names = r->names;
    for (auto& cells : r->rows) {
      out.emplace_back(names, std::move(cells));
      out.back().SetEngine(engine());
    }
  }
  return out;
}

base::Error Conn::QueryEach(std::string_view sql, const Args& args, const std::function<void(const Row&)>& fn) {
  if (!pc_) return base::Error::Internal("sql: no connection");
  auto texts = BindText(sql, args);
  if (!texts) return texts.error();
  for (const auto& bt : *texts) {
    auto r = ConnOps::Run(*pool_, *pc_, bt, true, sql, &fn);
    if (!r) return r.error();
  }
  return {};
}

base::Result<Row> Conn::QueryRow(std::string_view sql, const Args& args) {
  auto rows = Query(sql, args);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return base::Fail(base::ErrorKind::NotFound, std::string(kNotFound));
  return std::move(rows->front());
}

base::Result<int64_t> Conn::QueryI64(std::string_view sql, const Args& args) {
  auto row = QueryRow(sql, args);
  if (!row) {
    if (row.error().Is(base::ErrorKind::NotFound)) return 0;
    return std::unexpected(row.error());
  }
  return row->I64(0);
}

namespace {

std::string ColumnList(const std::vector<std::string>& columns, Engine e) {
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ", ";
    out += QuoteIdent(columns[i], e);
  }
  return out;
}

std::string Marks(size_t n) {
  std::string out = "(";
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  out += ")";
  return out;
}

}  // namespace

std::string InsertIdSQL(Engine e, std::string_view table, const std::vector<std::string>& columns,
                        std::string_view keyColumn) {
  std::string t = QuoteIdent(table, e);
  std::string head = columns.empty() ? "" : " (" + ColumnList(columns, e) + ")";
  std::string vals = columns.empty() ? (e == Engine::MySQL ? " () VALUES ()" : " DEFAULT VALUES")
                                     : " VALUES " + Marks(columns.size());
  switch (e) {
    case Engine::SQLite:
    case Engine::Postgres: return "INSERT INTO " + t + head + vals + " RETURNING " + QuoteIdent(keyColumn, e);
    case Engine::SQLServer:
      // OUTPUT inside the INSERT: one result set, unlike a trailing SELECT SCOPE_IDENTITY().
      return "INSERT INTO " + t + head + " OUTPUT INSERTED." + QuoteIdent(keyColumn, e) + vals;
    case Engine::MySQL: return "INSERT INTO " + t + head + vals;
  }
  return {};
}

base::Result<uint64_t> Conn::InsertId(std::string_view table, const std::vector<std::string>& columns,
                                      const Args& values, std::string_view keyColumn) {
  if (!pc_) return base::Fail(base::ErrorKind::Internal, "sql: no connection");
  std::string sql = InsertIdSQL(engine(), table, columns, keyColumn);
  if (engine() != Engine::MySQL) {
    auto row = QueryRow(sql, values);
    if (!row) return std::unexpected(row.error());
    return row->U64(0);
  }
  auto r = Exec(sql, values);
  if (!r) return std::unexpected(r.error());
  // mysql_insert_id() of this connection: the id of the insert just made.
  long long id = 0;
  try {
    pc_->sess->get_last_insert_id(std::string(table), id);
  } catch (const std::exception& ex) {
    return std::unexpected(MapError(ex).Err());
  }
  return static_cast<uint64_t>(id);
}

base::Result<uint64_t> Conn::InsertRows(std::string_view table, const std::vector<std::string>& columns,
                                        const std::vector<Args>& rows, size_t rowsPerStatement,
                                        std::string_view verb, std::string_view tail) {
  if (!pc_) return base::Fail(base::ErrorKind::Internal, "sql: no connection");
  if (rows.empty()) return 0;
  if (columns.empty()) return base::Fail(base::ErrorKind::Internal, "sql: insert without columns");
  Engine e = engine();
  // Engine limits: SQL Server takes at most 2100 parameters and 1000 rows per
  // VALUES list; the others are kept well below their own limits.
  size_t maxParams = e == Engine::SQLServer ? 2000 : 30000;
  size_t per = std::max<size_t>(1, std::min({rowsPerStatement, maxParams / columns.size(), size_t(1000)}));
  std::string head = std::string(verb) + " INTO " + QuoteIdent(table, e) + " (" + ColumnList(columns, e) + ") VALUES ";
  std::string marks = Marks(columns.size());
  uint64_t total = 0;
  for (size_t from = 0; from < rows.size(); from += per) {
    size_t to = std::min(rows.size(), from + per);
    std::string sql = head;
    Args args;
    args.reserve((to - from) * columns.size());
    for (size_t r = from; r < to; ++r) {
      if (rows[r].size() != columns.size()) return base::Fail(base::ErrorKind::Internal, "sql: row and column counts differ");
      if (r != from) sql += ", ";
      sql += marks;
      args.insert(args.end(), rows[r].begin(), rows[r].end());
    }
    sql += tail;
    auto n = Exec(sql, args);
    if (!n) return n;
    total += *n;
  }
  return total;
}

// ---- Lease and Transaction ----

Lease::Lease(std::shared_ptr<Pool> pool, PooledConn* pc) : Conn(std::move(pool)) { pc_ = pc; }
Lease::Lease(Lease&& other) noexcept : Conn(std::move(other.pool_)) {
  pc_ = other.pc_;
  other.pc_ = nullptr;
}
Lease::~Lease() {
  if (pc_ && pool_) pool_->Put(pc_);
}

Transaction::Transaction(Lease&& lease) : Conn(lease.pool_), lease_(std::move(lease)) { pc_ = lease_.pc_; }
Transaction::Transaction(Transaction&& other) noexcept
    : Conn(other.pool_), lease_(std::move(other.lease_)), open_(other.open_) {
  pc_ = other.pc_;
  other.pc_ = nullptr;
  other.open_ = false;
}
Transaction::~Transaction() {
  if (open_) Rollback();
}

base::Error Transaction::Commit() {
  if (!open_ || !pc_) return base::Error::Internal("sql: transaction has already been committed or rolled back");
  auto err = TxStatement(*pool_, *pc_, "COMMIT");
  if (err) {
    Rollback();
    return err;
  }
  open_ = false;
  pc_->inTx = false;
  return {};
}

base::Error Transaction::Rollback() {
  if (!open_ || !pc_) return base::Error::Internal("sql: transaction has already been committed or rolled back");
  open_ = false;
  auto err = TxStatement(*pool_, *pc_, "ROLLBACK");
  // A connection whose transaction state is unknown must not be reused.
  if (err) pc_->broken = true;
  pc_->inTx = false;
  return err;
}

// ---- Handle ----

base::Result<std::shared_ptr<Handle>> Handle::Open(const ConnParams& params, const OpenOptions& options) {
  std::shared_ptr<Handle> h(new Handle());
  h->pool_ = std::make_shared<Pool>(params, options);
  // One first connection so a wrong address or password fails the open.
  auto lease = h->Acquire();
  if (!lease) return std::unexpected(lease.error());
  return h;
}

Handle::~Handle() {
  if (pool_) pool_->Close();
}

Engine Handle::engine() const { return pool_->engine(); }

base::Result<Lease> Handle::Acquire() {
  auto pc = pool_->Get();
  if (!pc) return std::unexpected(pc.error());
  return Lease(pool_, *pc);
}

base::Result<Transaction> Handle::Begin() {
  auto lease = Acquire();
  if (!lease) return std::unexpected(lease.error());
  if (auto err = TxStatement(*pool_, *lease->pc_, BeginText(engine()))) return std::unexpected(err);
  lease->pc_->inTx = true;
  return Transaction(std::move(*lease));
}

base::Error Handle::Transact(const std::function<base::Error(Transaction&)>& fn) {
  auto tx = Begin();
  if (!tx) return tx.error();
  if (auto err = fn(*tx)) {
    tx->Rollback();
    return err;
  }
  return tx->Commit();
}

base::Result<uint64_t> Handle::Exec(std::string_view sql, const Args& args) {
  return With(nullptr, [&](Conn& c) { return c.Exec(sql, args); });
}
base::Result<Rows> Handle::Query(std::string_view sql, const Args& args) {
  return With(nullptr, [&](Conn& c) { return c.Query(sql, args); });
}
base::Result<Row> Handle::QueryRow(std::string_view sql, const Args& args) {
  return With(nullptr, [&](Conn& c) { return c.QueryRow(sql, args); });
}
base::Result<int64_t> Handle::QueryI64(std::string_view sql, const Args& args) {
  return With(nullptr, [&](Conn& c) { return c.QueryI64(sql, args); });
}
base::Result<uint64_t> Handle::InsertId(std::string_view table, const std::vector<std::string>& columns,
                                        const Args& values, std::string_view keyColumn) {
  return With(nullptr, [&](Conn& c) { return c.InsertId(table, columns, values, keyColumn); });
}
base::Result<uint64_t> Handle::InsertRows(std::string_view table, const std::vector<std::string>& columns,
                                          const std::vector<Args>& rows, size_t rowsPerStatement,
                                          std::string_view verb, std::string_view tail) {
  return With(nullptr, [&](Conn& c) { return c.InsertRows(table, columns, rows, rowsPerStatement, verb, tail); });
}

bool Handle::Ping() {
  if (!pool_ || pool_->Closed()) return false;
  auto lease = Acquire();
  if (!lease) return false;
  if (!ConnOps::Alive(*lease->pc_)) {
    lease->pc_->broken = true;
    return false;
  }
  return true;
}

void Handle::Close() {
  if (pool_) pool_->Close();
}
bool Handle::Closed() const { return !pool_ || pool_->Closed(); }
PoolStats Handle::Stats() const { return pool_->Stats(); }
void Handle::SetLimits(const PoolLimits& limits) { pool_->SetLimits(limits); }

}  // namespace platform::sql
