// The pool, connections, statements and transactions over SOCI.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <mutex>
#include <optional>
#include <utility>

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
// Set once a watch is installed: statements skip the shared pointer's lock
// until then.
std::atomic<bool> gWatching{false};
std::atomic<std::shared_ptr<const ChangeWatch>> gChangeWatch;
std::atomic<uint64_t> gWatchGen{0};  // raised by every SetChangeWatch
std::atomic<uint64_t> gPoolSerial{0};

const soci::backend_factory& Factory(Engine e) {
  static std::once_flag once;
  std::call_once(once, [] {
    // SQLite's allocation statistics take one process-wide mutex on every
    // allocation, the largest contention under many connections; nothing
    // here reads them. Refused (and harmless) once SQLite is initialised.
    sqlite_api::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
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

// ---- statements ----

namespace {

// The values of one statement, bound by reference from buffers that stay in
// place, so that a prepared statement can run again with new values of the
// same kinds.
struct Binder {
  std::vector<long long> ints;
  std::vector<double> floats;
  std::vector<std::string> texts;
  std::vector<soci::indicator> inds;
  std::vector<soci::details::use_type_base*> uses;  // owned by the statement
  std::vector<size_t> slots;                        // per value: its place in its buffer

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
    slots.reserve(values.size());
    for (const Value* v : values) {
      switch (v->kind()) {
        case Value::Kind::Null:
          slots.push_back(texts.size());
          texts.emplace_back();
          inds.push_back(soci::i_null);
          Use(st, texts.back(), &inds.back());
          break;
        case Value::Kind::I64:
        case Value::Kind::U64:
          slots.push_back(ints.size());
          ints.push_back(0);
          Use(st, ints.back());
          break;
        case Value::Kind::F64:
          slots.push_back(floats.size());
          floats.push_back(0);
          Use(st, floats.back());
          break;
        case Value::Kind::Text:
        case Value::Kind::Time:
          slots.push_back(texts.size());
          texts.emplace_back();
          Use(st, texts.back());
          break;
        case Value::Kind::List:
          slots.push_back(0);
          break;  // expanded by BindText
      }
    }
    Set(values, engine);
  }

  // New values of the kinds bound before.
  void Set(const std::vector<const Value*>& values, Engine engine) {
    for (size_t i = 0; i < values.size(); ++i) {
      const Value* v = values[i];
      const size_t at = slots[i];
      switch (v->kind()) {
        case Value::Kind::I64: ints[at] = v->AsI64(); break;
        case Value::Kind::U64: ints[at] = ClampU64(v->AsU64()); break;
        case Value::Kind::F64: floats[at] = v->AsF64(); break;
        case Value::Kind::Text: texts[at] = v->AsText(); break;
        case Value::Kind::Time: FormatDBTimeInto(texts[at], v->AsTime(), engine); break;
        case Value::Kind::Null:
        case Value::Kind::List: break;
      }
    }
  }

  // Converts the values into the backend's buffers; the describe step of
  // some backends runs the statement before execute() would do this.
  void PreUse() {
    for (auto* u : uses) u->pre_use();
  }
};

// A statement made ready to run: prepared, its values bound and, for a
// query, its columns described and bound as text.
struct Prepared {
  explicit Prepared(soci::session& s) : st(s) {}
  soci::statement st;
  Binder binder;
  // The installed change watch's answer for this statement's text, which
  // does not change from run to run: 1 touches, 0 not, -1 not asked yet.
  int touches = -1;
  uint64_t touchesFor = 0;  // the watch's generation
  std::shared_ptr<std::vector<std::string>> names;
  std::vector<std::string> cells;
  std::vector<soci::indicator> inds;
};

// The statements of one connection, kept prepared for their next run:
// parsing and planning a statement costs about as much as running a one-row
// insert (SQLite), or a round trip and the server's planning (PostgreSQL).
// At most kMax are kept; the least recently used goes first. A PostgreSQL
// statement that leaves is not dropped on the server there and then (that
// would be a round trip, and inside a failed transaction an error): its
// name waits in retired until the connection is next used outside a
// transaction, or ends with the connection.
class StatementCache {
 public:
  static constexpr size_t kMax = 64;

  ~StatementCache() { Clear(); }

  // The text, whether rows are read, and the kinds of the values: a kept
  // statement runs again only with values that fit its bound buffers.
  // Written into key, whose buffer the connection keeps from run to run.
  static void Key(std::string& key, const std::string& text, const std::vector<const Value*>& values, bool wantRows) {
    key.assign(text);
    key.push_back('\0');
    key.push_back(wantRows ? 'r' : 'x');
    for (const Value* v : values) key.push_back(static_cast<char>('a' + static_cast<int>(v->kind())));
  }

  Prepared* Find(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second.get();
  }
  Prepared* Put(std::string key, std::unique_ptr<Prepared> p) {
    if (lru_.size() >= kMax) {
      index_.erase(lru_.back().first);
      Retire(*lru_.back().second);
      lru_.pop_back();
    }
    lru_.emplace_front(std::move(key), std::move(p));
    index_.emplace(lru_.front().first, lru_.begin());
    return lru_.front().second.get();
  }
  void Erase(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    auto node = it->second;
    index_.erase(it);
    Retire(*node->second);
    lru_.erase(node);
  }
  void Clear() {
    index_.clear();
    for (auto& e : lru_) Retire(*e.second);
    lru_.clear();
  }

  // Whether a statement of the engines that prepare on the server is worth
  // keeping: only one seen before, so that statements run once (those of
  // per-group tables, say) do not push the everyday ones out.
  bool SeenBefore(const std::string& key) {
    const size_t h = std::hash<std::string>{}(key);
    if (seen_.count(h)) return true;
    if (seen_.size() >= 4 * kMax) seen_.clear();
    seen_.insert(h);
    return false;
  }

  // Names of server statements to drop; taken by the caller.
  std::vector<std::string> retired;
  // Set once for a PostgreSQL connection: its kept statements are named
  // on the server.
  bool serverNamed = false;

 private:
  void Retire(Prepared& p) {
    if (!serverNamed) return;
    auto* be = static_cast<soci::postgresql_statement_backend*>(p.st.get_backend());
    if (be && !be->statementName_.empty()) {
      retired.push_back(std::move(be->statementName_));
      be->statementName_.clear();
    }
  }

  using Entry = std::pair<std::string, std::unique_ptr<Prepared>>;
  std::unordered_set<size_t> seen_;
  std::list<Entry> lru_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // keys point into lru_
};

struct RawResult {
  uint64_t affected = 0;
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::shared_ptr<std::vector<std::string>> names;
};

// Whether the statement's first word is `word` (lower case), in any case.
bool StartsWithWord(std::string_view text, std::string_view word) {
  size_t i = text.find_first_not_of(" \t\r\n(");
  if (i == std::string_view::npos || text.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(text[i + k])) != word[k]) return false;
  return true;
}

// Whether a statement may write: anything but a plain SELECT.
bool MayWrite(std::string_view text) { return !StartsWithWord(text, "select"); }

// Whether its columns are those of the tables named (a "*" in the select
// list, as opposed to COUNT(*)): which columns that gives changes with the
// tables, also through other connections, so such a statement is never kept.
bool ReadsAllColumns(std::string_view text) {
  for (size_t at = text.find('*'); at != std::string_view::npos; at = text.find('*', at + 1)) {
    size_t before = text.find_last_not_of(" \t\r\n", at == 0 ? 0 : at - 1);
    if (at == 0 || before == std::string_view::npos || text[before] != '(') return true;
  }
  return false;
}

// Whether it ends the connection's transaction (a ROLLBACK TO a savepoint
// does not).
bool EndsTransaction(std::string_view text) {
  if (StartsWithWord(text, "commit") || StartsWithWord(text, "end")) return true;
  if (!StartsWithWord(text, "rollback")) return false;
  const size_t at = text.find_first_not_of(" \t\r\n(") + 8;
  const size_t next = text.find_first_not_of(" \t\r\n", at);
  return next == std::string_view::npos || !StartsWithWord(text.substr(next), "to");
}

// Whether it changes tables, columns or indexes.
bool ChangesSchema(std::string_view text) {
  return StartsWithWord(text, "create") || StartsWithWord(text, "alter") || StartsWithWord(text, "drop");
}

}  // namespace

// The checkpoints of one SQLite database file in this process, whatever
// handle runs them (see Conn::CopyLog). A commit starts the log over only
// when the log was wholly copied as it began, and only a checkpoint copies
// it. So once a commit has ended after the last checkpoint ended, the log
// holds frames not yet copied, and no commit can start it over before the
// next checkpoint has ended: that checkpoint may run without holding writers
// back. Every checkpoint runs under mu and clears committed when it ends; a
// commit that ends meanwhile and is forgotten only delays the next copy.
struct LogGate {
  std::mutex mu;
  std::atomic<bool> committed{false};
};

// One gate per file (device and inode: the table maker's handle and the
// main one name the same file), kept while a connection to it is open.
std::shared_ptr<LogGate> LogGateFor(const std::string& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  static std::mutex mu;
  static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<LogGate>> gates;
  std::lock_guard lk(mu);
  std::erase_if(gates, [](const auto& e) { return e.second.expired(); });
  auto& slot = gates[{st.st_dev, st.st_ino}];
  auto gate = slot.lock();
  if (!gate) {
    gate = std::make_shared<LogGate>();
    slot = gate;
  }
  return gate;
}

struct PooledConn {
  std::unique_ptr<soci::session> sess;
  std::shared_ptr<LogGate> logGate;  // SQLite files
  // SQLite: whether a commit that leaves the log long copies it (see
  // CheckpointAfterCommit).
  std::atomic<bool> checkpointOnCommit{true};
  StatementCache cache;  // after sess: its statements go first
  std::string keyBuf;    // the cache's lookup key, reused
  uint64_t cacheSchema = 0;  // the pool's schema generation the cache was made in
  Clock::time_point created;
  Clock::time_point lastUsed;
  uint64_t statements = 0;
  uint64_t failures = 0;
  bool broken = false;
  bool inTx = false;
  // MySQL: the step between the keys of one multi-row INSERT (the server's
  // auto_increment_increment), 0 where they may have gaps; -1 not yet asked.
  int64_t keyStep = -1;
  // A statement that touched watched data ran since this connection's
  // transaction (if any) began: its end is a change others can see.
  bool changePending = false;
};

namespace {

// Tells the installed watch about a statement that ran (or, failing, ended
// a transaction). A kept statement remembers the watch's answer.
void NoteStatement(PooledConn& pc, std::string_view text, bool ran, Prepared* kept = nullptr) {
  if (!gWatching.load(std::memory_order_acquire) || !MayWrite(text)) return;
  const uint64_t gen = gWatchGen.load(std::memory_order_acquire);  // before the watch it tags
  auto watch = gChangeWatch.load();
  if (!watch) return;
  if (EndsTransaction(text)) {
    if (pc.changePending) {
      pc.changePending = false;
      if (watch->changed) watch->changed();
    }
    return;
  }
  if (!ran || !watch->touches) return;
  bool touches;
  if (kept && kept->touchesFor == gen && kept->touches >= 0) {
    touches = kept->touches == 1;
  } else {
    touches = watch->touches(text);
    if (kept) {
      kept->touches = touches ? 1 : 0;
      kept->touchesFor = gen;
    }
  }
  if (!touches) return;
  // Also outside a known transaction: a BEGIN sent as plain text is not
  // tracked, and one notice too many costs only a rebuild.
  pc.changePending = true;
  if (watch->changed) watch->changed();
}

}  // namespace

void SetChangeWatch(ChangeWatch watch) {
  gChangeWatch.store(std::make_shared<const ChangeWatch>(std::move(watch)));
  gWatchGen.fetch_add(1, std::memory_order_acq_rel);
  gWatching.store(true, std::memory_order_release);
}

// How long a SQLite writer waits for the lock (busy_timeout), and as long
// again at most for its turn in the process's queue of writers.
constexpr std::chrono::milliseconds kSQLiteBusy{5000};
constexpr std::chrono::milliseconds kWriteTurnWait = kSQLiteBusy;

// Log pages after which a commit copies the log into the database: SQLite's
// own default.
constexpr int kCheckpointPages = 1000;

// Takes the place of SQLite's automatic checkpoint on every connection. That
// one copies the log without the writer lock (PASSIVE); up to SQLite 3.51.2 a
// checkpoint that starts on a log already wholly copied, while another
// connection starts the log over with a new commit, records pages as copied
// that never were, and a later checkpoint skips them: the database file
// loses committed pages and reads as malformed from then on. FULL takes the
// writer lock before it reads the log's state, so no commit can start the
// log over under it.
// It also tells the file's gate that a commit has ended.
int CheckpointAfterCommit(void* arg, sqlite_api::sqlite3* db, const char* name, int pages) {
  auto* pc = static_cast<PooledConn*>(arg);
  LogGate* gate = pc->logGate.get();
  if (gate) gate->committed.store(true, std::memory_order_release);
  if (pages >= kCheckpointPages && pc->checkpointOnCommit.load(std::memory_order_relaxed)) {
    std::unique_lock<std::mutex> lk;
    if (gate) lk = std::unique_lock(gate->mu);
    sqlite_api::sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
    if (gate) gate->committed.store(false, std::memory_order_release);
  }
  return SQLITE_OK;
}

// A lock served in arrival order and handed from one holder straight to the
// next waiter: no writer is passed over while others keep writing.
class WriteQueue {
 public:
  // False when the turn did not come within `wait`: the caller then goes on
  // without it and SQLite's busy handler decides. A transaction of another
  // thread can hold SQLite's lock far longer than one write; writers queued
  // behind it must not add their busy time-outs up.
  bool lock_for(std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    if (!held_) {
      held_ = true;
      return true;
    }
    Waiter me;
    waiting_.push_back(&me);
    if (me.cv.wait_for(lk, wait, [&] { return me.granted; })) return true;
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &me));
    return false;
  }
  void unlock() {
    std::lock_guard lk(mu_);
    if (waiting_.empty()) {
      held_ = false;
      return;
    }
    Waiter* next = waiting_.front();
    waiting_.pop_front();
    next->granted = true;
    next->cv.notify_one();
  }

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };
  std::mutex mu_;
  std::deque<Waiter*> waiting_;
  bool held_ = false;
};

// One writer's turn in a WriteQueue, given back when it goes out of scope.
class WriteTurn {
 public:
  WriteTurn() = default;
  explicit WriteTurn(WriteQueue& q) : q_(q.lock_for(kWriteTurnWait) ? &q : nullptr) {}
  WriteTurn(WriteTurn&& o) noexcept : q_(std::exchange(o.q_, nullptr)) {}
  WriteTurn& operator=(WriteTurn&& o) noexcept {
    if (this != &o) {
      if (q_) q_->unlock();
      q_ = std::exchange(o.q_, nullptr);
    }
    return *this;
  }
  ~WriteTurn() {
    if (q_) q_->unlock();
  }

 private:
  WriteQueue* q_ = nullptr;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(ConnParams params, OpenOptions options) : params_(std::move(params)), options_(std::move(options)) {
    Normalize(options_.limits);
  }
  ~Pool() { Close(); }

  Engine engine() const { return params_.engine; }
  bool silent() const { return options_.silent; }
  uint64_t serial() const { return serial_; }
  // SQLite lets one connection write at a time and makes the others sleep
  // and retry; writers of this process queue here instead.
  WriteQueue& writeQueue() { return writeQueue_; }
  // Raised by every statement that changes the schema: kept statements
  // describe columns as they were when prepared, so each connection drops
  // its kept statements when it sees a new generation.
  uint64_t schemaGeneration() const { return schemaGen_.load(); }
  void SchemaChanged() { ++schemaGen_; }
  // Whether the server flushes its log at every commit: -1 not yet asked.
  std::atomic<int> commitsFlushLog{-1};

  base::Result<PooledConn*> Get() {
    std::unique_lock lk(mu_);
    std::optional<Clock::time_point> openAfter;
    for (;;) {
      if (closed_) return base::Fail(base::ErrorKind::Unavailable, "sql: database is closed");
      DropExpiredLocked();
      if (!idle_.empty()) {
        PooledConn* pc = idle_.back();
        idle_.pop_back();
        return pc;
      }
      if (open_ < options_.limits.maxOpen) {
        if (open_ > 0) {
          if (!openAfter) openAfter = Clock::now() + options_.limits.waitBeforeOpen;
          if (Clock::now() < *openAfter) {
            ++waiting_;
            cv_.wait_until(lk, *openAfter);
            --waiting_;
            continue;
          }
        }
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
        pc->checkpointOnCommit = true;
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
      pc->cache.Clear();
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
        // its -wal and -shm files take the same mode. Only a missing file:
        // closing any descriptor of the file lets go of every lock this
        // process holds on it, those of the connections already open too,
        // and another process closing its own connection would then take
        // the file as its last user and delete the log they write to.
        if (::access(params_.path.c_str(), F_OK) != 0) {
          int fd = ::open(params_.path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
          if (fd >= 0) ::close(fd);
        }
      }
      pc->sess = std::make_unique<soci::session>(Factory(params_.engine), ConnectString(params_));
      pc->cache.serverNamed = params_.engine == Engine::Postgres;
      if (params_.engine == Engine::Postgres) {
        // Server notices ("... does not exist, skipping") are not errors; keep them off stderr.
        auto* be = static_cast<soci::postgresql_session_backend*>(pc->sess->get_backend());
        PQsetNoticeProcessor(be->conn_, [](void*, const char*) {}, nullptr);
      }
      if (params_.engine == Engine::SQLite) {
        const std::string busy = fmt::format("PRAGMA busy_timeout={};", kSQLiteBusy.count());
        // temp_store: the journal of a savepoint or of a statement inside a
        // transaction stays in memory instead of a new file in /var/tmp for
        // every write transaction. mmap_size: pages are read from the shared
        // mapping of the file instead of being copied into each connection's
        // own cache (which every commit of another connection empties).
        for (const char* pragma : {"PRAGMA journal_mode=WAL;", "PRAGMA synchronous=NORMAL;", busy.c_str(),
                                   "PRAGMA temp_store=MEMORY;", "PRAGMA mmap_size=268435456;"}) {
          try {
            std::string ignored;
            soci::indicator ind;
            *pc->sess << pragma, soci::into(ignored, ind);
          } catch (...) {
          }
        }
        pc->logGate = LogGateFor(params_.path);
        auto* be = static_cast<soci::sqlite3_session_backend*>(pc->sess->get_backend());
        sqlite_api::sqlite3_wal_hook(be->conn_, CheckpointAfterCommit, pc.get());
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
  const uint64_t serial_ = ++gPoolSerial;
  mutable std::mutex mu_;
  WriteQueue writeQueue_;
  std::atomic<uint64_t> schemaGen_{0};
  std::condition_variable cv_;
  std::deque<PooledConn*> idle_;
  int open_ = 0;
  int waiting_ = 0;
  bool closed_ = false;
};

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
    // Autocommit writes on SQLite run one at a time: a connection that finds
    // the database locked sleeps at least a millisecond before it retries, so
    // a few concurrent writers would mostly wait out those sleeps (and one may
    // starve for seconds). A transaction's statements run under SQLite's own
    // lock, which its BEGIN IMMEDIATE took.
    // A statement whose rows go to a callback runs outside the queue: the
    // callback may write through another connection. So does a PRAGMA: a
    // checkpoint takes no write lock and may run while writers go on.
    WriteTurn writing;
    if (engine == Engine::SQLite && !pc.inTx && !each && MayWrite(bt.text) && !StartsWithWord(bt.text, "pragma"))
      writing = WriteTurn(pool.writeQueue());
    // Statements are kept prepared on their connection. On SQLite every one
    // is; on MySQL and PostgreSQL one seen before on this connection (a kept
    // PostgreSQL statement costs a round trip to prepare and one to drop).
    // SQL Server prepares each time. Nor is a statement whose rows go to a
    // callback kept: the callback may run statements on this very
    // connection, which must not find this one in use in the cache, nor push
    // it out.
    const bool ddl = ChangesSchema(bt.text);
    bool keep = engine != Engine::SQLServer && !each && !ddl && !ReadsAllColumns(bt.text);
    if (keep && pc.cacheSchema != pool.schemaGeneration()) {
      pc.cache.Clear();
      pc.cacheSchema = pool.schemaGeneration();
    }
    if (!pc.cache.retired.empty() && !pc.inTx) DropRetired(pc);
    // The connection's key buffer, lent for this run (a statement run from a
    // callback of this one finds it taken and makes its own).
    struct Lent {
      std::string& home;
      std::string key;
      explicit Lent(std::string& h) : home(h), key(std::move(h)) {}
      ~Lent() { home = std::move(key); }
    } lent(pc.keyBuf);
    std::string& key = lent.key;
    try {
      std::unique_ptr<Prepared> once;
      Prepared* p = nullptr;
      if (keep) {
        StatementCache::Key(key, bt.text, bt.values, wantRows);
        p = pc.cache.Find(key);
        if (p) {
          p->binder.Set(bt.values, engine);
        } else if (engine != Engine::SQLite && !pc.cache.SeenBefore(key)) {
          keep = false;
        }
      }
      if (!p) {
        auto fresh = Prepare(pc, bt, wantRows, engine, keep);
        p = keep ? pc.cache.Put(key, std::move(fresh)) : (once = std::move(fresh)).get();
      }
      ++pc.statements;
      soci::statement& st = p->st;
      if (!wantRows) {
        st.execute(true);
        long long n = st.get_affected_rows();
        res.affected = n < 0 ? 0 : static_cast<uint64_t>(n);
      } else {
        res.names = p->names;
        const size_t ncols = p->cells.size();
        bool got = st.execute(true);
        Row one(res.names, std::vector<std::optional<std::string>>(ncols));
        one.SetEngine(engine);
        uint64_t seen = 0;
        while (got && ncols > 0) {
          if (each) {
            // Assigning reuses each cell's buffer from the row before.
            for (size_t i = 0; i < ncols; ++i) {
              if (p->inds[i] == soci::i_null) {
                one.cells_[i].reset();
              } else {
                one.cells_[i] = p->cells[i];
              }
            }
            (*each)(one);
          } else {
            std::vector<std::optional<std::string>> row(ncols);
            for (size_t i = 0; i < ncols; ++i)
              if (p->inds[i] != soci::i_null) row[i] = p->cells[i];
            res.rows.push_back(std::move(row));
          }
          ++seen;
          got = st.fetch();
        }
        res.affected = seen;
      }
      if (keep && engine == Engine::SQLite) Rewind(*p);
      if (ddl) pool.SchemaChanged();
      NoteStatement(pc, bt.text, true, keep ? p : nullptr);
    } catch (const std::exception& ex) {
      ++pc.failures;
      if (ddl) pool.SchemaChanged();
      NoteStatement(pc, bt.text, false);
      auto m = MapError(ex);
      // A statement that failed is not trusted to run again.
      if (keep) pc.cache.Erase(key);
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

  // Drops the server statements the cache let go of, in one round trip;
  // a failure leaves them to the end of the session.
  static void DropRetired(PooledConn& pc) {
    std::string text;
    for (const auto& name : pc.cache.retired) text += "DEALLOCATE " + name + ";";
    pc.cache.retired.clear();
    auto* be = static_cast<soci::postgresql_session_backend*>(pc.sess->get_backend());
    PQclear(PQexec(be->conn_, text.c_str()));
  }

  // Resets a kept SQLite statement after its run. A statement not stepped to
  // its end (a row-returning one run for its effect) would otherwise keep the
  // connection inside its read or write: later reads would see the database
  // as it was, the write lock would stay held and COMMIT would be refused.
  // The values bound point into buffers of the run just made: cleared too.
  static void Rewind(Prepared& p) {
    auto* be = static_cast<soci::sqlite3_statement_backend*>(p.st.get_backend());
    if (!be->stmt_) return;
    sqlite_api::sqlite3_reset(be->stmt_);
    sqlite_api::sqlite3_clear_bindings(be->stmt_);
    be->databaseReady_ = true;
  }

  // Prepares the statement and binds its values; for a query, describes its
  // columns (the backend runs the statement here where it must) and binds
  // each as text, so that no driver type conversion applies.
  static std::unique_ptr<Prepared> Prepare(PooledConn& pc, const BoundText& bt, bool wantRows, Engine engine,
                                           bool repeatable) {
    auto p = std::make_unique<Prepared>(*pc.sess);
    soci::statement& st = p->st;
    st.alloc();
    st.prepare(bt.text, repeatable ? soci::details::st_repeatable_query : soci::details::st_one_time_query);
    p->binder.Bind(st, bt.values, engine);
    st.define_and_bind();
    if (!wantRows) return p;
    p->binder.PreUse();
    auto* be = st.get_backend();
    const int ncols = be->prepare_for_describe();
    p->names = std::make_shared<std::vector<std::string>>();
    p->cells.resize(static_cast<size_t>(std::max(ncols, 0)));
    p->inds.assign(p->cells.size(), soci::i_ok);
    for (int i = 1; i <= ncols; ++i) {
      soci::data_type dt;
      std::string name;
      be->describe_column(i, dt, name);
      p->names->push_back(std::move(name));
    }
    if (ncols > 0) {
      for (size_t i = 0; i < p->cells.size(); ++i) st.exchange(soci::into(p->cells[i], p->inds[i]));
      st.define_and_bind();
    }
    return p;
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
void Conn::SetCheckpointOnCommit(bool on) {
  if (pc_) pc_->checkpointOnCommit.store(on, std::memory_order_relaxed);
}
uint64_t Conn::FailureCount() const { return pc_ ? pc_->failures : 0; }

base::Result<Conn::LogCopied> Conn::CopyLog(LogCopy how) {
  LogGate* gate = pc_ ? pc_->logGate.get() : nullptr;
  if (engine() != Engine::SQLite || !gate) return LogCopied{};
  std::unique_lock lk(gate->mu, std::defer_lock);
  if (how == LogCopy::Restart) {
    lk.lock();
  } else if (!lk.try_lock()) {
    return LogCopied{};
  }
  if (how == LogCopy::Passive && !gate->committed.load(std::memory_order_acquire)) return LogCopied{};
  // Columns: busy, frames in the log, frames copied.
  auto row = QueryRow(how == LogCopy::Restart ? "PRAGMA wal_checkpoint(RESTART)" : "PRAGMA wal_checkpoint(PASSIVE)");
  gate->committed.store(false, std::memory_order_release);
  if (!row) return std::unexpected(row.error());
  return LogCopied{.ran = true, .frames = row->I64(size_t{1}), .copied = row->I64(size_t{2})};
}
uint64_t Conn::HandleSerial() const { return pool_ ? pool_->serial() : 0; }

bool Conn::CommitsFlushLog() {
  const Engine e = engine();
  if (e != Engine::MySQL && e != Engine::Postgres) return true;
  int known = pool_->commitsFlushLog.load(std::memory_order_relaxed);
  if (known >= 0) return known == 1;
  bool flushes = true;
  if (e == Engine::MySQL) {
    // innodb_flush_log_at_trx_commit 0 and 2 leave the flush to a timer.
    if (auto row = QueryRow("SELECT @@innodb_flush_log_at_trx_commit, @@log_bin, @@sync_binlog")) {
      const int64_t log = row->I64(size_t{0});
      flushes = (log != 0 && log != 2) || (row->I64(size_t{1}) == 1 && row->I64(size_t{2}) == 1);
    }
  } else if (auto row = QueryRow("SELECT current_setting('fsync'), current_setting('synchronous_commit')")) {
    flushes = row->Text(size_t{0}) != "off" && row->Text(size_t{1}) != "off";
  }
  pool_->commitsFlushLog.store(flushes ? 1 : 0, std::memory_order_relaxed);
  return flushes;
}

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

// Begins a transaction on pc. A SQLite connection that finds the schema
// changed by another reads it whole again, at a cost that grows with the
// number of tables (tens of milliseconds at thousands of groups). Inside a
// write transaction it would read it holding the write lock, and every other
// writer would wait; a trivial read first brings the schema up to date
// while no lock is held.
base::Error BeginOn(Pool& pool, PooledConn& pc) {
  if (pool.engine() == Engine::SQLite) {
    BoundText probe{"SELECT 1 FROM sqlite_schema WHERE 0", {}};
    (void)ConnOps::Run(pool, pc, probe, true, probe.text);
  }
  return TxStatement(pool, pc, BeginText(pool.engine()));
}

}  // namespace

bool Conn::InTransaction() const { return pc_ && pc_->inTx; }

base::Error Conn::Transact(const std::function<base::Error(Conn&)>& fn) {
  if (!pc_) return base::Error::Internal("sql: no connection");
  if (pc_->inTx) return fn(*this);
  if (auto err = BeginOn(*pool_, *pc_)) return err;
  pc_->inTx = true;
  auto err = fn(*this);
  if (!err) err = TxStatement(*pool_, *pc_, "COMMIT");
  if (err && TxStatement(*pool_, *pc_, "ROLLBACK")) pc_->broken = true;
  pc_->inTx = false;
  return err;
}

base::Result<uint64_t> Conn::Exec(std::string_view sql, const Args& args) {
  if (!pc_) return base::Fail(base::ErrorKind::Internal, "sql: no connection");
  auto texts = BindText(sql, args, MaxBoundValues(engine()));
  if (!texts) return std::unexpected(texts.error());
  // Runs of a long list form one write: all or nothing.
  bool ownTx = texts->size() > 1 && !pc_->inTx;
  if (ownTx) {
    if (auto err = BeginOn(*pool_, *pc_)) return std::unexpected(err);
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
  auto texts = BindText(sql, args, MaxBoundValues(engine()));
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
  auto texts = BindText(sql, args, MaxBoundValues(engine()));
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

// Rows [from, to) as the VALUES list of one INSERT: their marks appended to
// text, their values to args.
void AppendRows(std::string& text, Args& args, const std::vector<Args>& rows, size_t from, size_t to,
                const std::string& marks) {
  args.reserve(args.size() + (to - from) * (rows.empty() ? 0 : rows[from].size()));
  for (size_t r = from; r < to; ++r) {
    if (r != from) text += ", ";
    text += marks;
    args.insert(args.end(), rows[r].begin(), rows[r].end());
  }
}

// How many of `left` rows the next statement of a multi-row insert takes:
// `most` when that many are left, else the largest power of four that fits.
// So a few statement texts per column list come back run after run and stay
// prepared, where a VALUES list of every length would be prepared, and its
// values bound, anew each time.
size_t RowsPerStatement(size_t left, size_t most) {
  if (left >= most) return most;
  size_t n = 1;
  while (n * 4 <= left) n *= 4;
  return n;
}

// mysql_insert_id() of the connection: the key of the insert just made (of a
// multi-row insert, its first row's).
base::Result<uint64_t> LastInsertId(soci::session& sess, std::string_view table) {
  long long id = 0;
  try {
    sess.get_last_insert_id(std::string(table), id);
  } catch (const std::exception& ex) {
    return std::unexpected(MapError(ex).Err());
  }
  return static_cast<uint64_t>(id);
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
  return LastInsertId(*pc_->sess, table);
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
  for (const auto& r : rows)
    if (r.size() != columns.size()) return base::Fail(base::ErrorKind::Internal, "sql: row and column counts differ");
  const std::string head =
      std::string(verb) + " INTO " + QuoteIdent(table, e) + " (" + ColumnList(columns, e) + ") VALUES ";
  const std::string marks = Marks(columns.size());
  // On SQLite a statement is prepared in the process, and preparing a long
  // one costs more than running a few short ones kept prepared. On the
  // server engines each statement is a round trip: one per `per` rows.
  const bool fixedLengths = e == Engine::SQLite;
  auto length = [&](size_t left) { return fixedLengths ? RowsPerStatement(left, per) : std::min(left, per); };
  auto run = [&](Conn& c) -> base::Result<uint64_t> {
    uint64_t total = 0;
    for (size_t from = 0; from < rows.size();) {
      const size_t to = from + length(rows.size() - from);
      std::string sql = head;
      Args args;
      AppendRows(sql, args, rows, from, to, marks);
      sql += tail;
      auto n = c.Exec(sql, args);
      if (!n) return n;
      total += *n;
      from = to;
    }
    return total;
  };
  // Rows that fit one statement went in all or none: split up, they still
  // do, inside a transaction of their own when the caller has none.
  if (rows.size() > per || length(rows.size()) == rows.size() || InTransaction()) return run(*this);
  base::Result<uint64_t> out = uint64_t{0};
  base::Error err = Transact([&](Conn& tx) -> base::Error {
    out = run(tx);
    return out ? base::Error() : out.error();
  });
  if (err) return std::unexpected(err);
  return out;
}

base::Result<std::vector<uint64_t>> Conn::InsertIds(std::string_view table, const std::vector<std::string>& columns,
                                                    const std::vector<Args>& rows, std::string_view keyColumn) {
  if (!pc_) return base::Fail(base::ErrorKind::Internal, "sql: no connection");
  if (columns.empty()) return base::Fail(base::ErrorKind::Internal, "sql: insert without columns");
  for (const auto& r : rows)
    if (r.size() != columns.size()) return base::Fail(base::ErrorKind::Internal, "sql: row and column counts differ");
  const Engine e = engine();
  bool manyPerStatement = e == Engine::SQLite || e == Engine::Postgres;
  if (e == Engine::MySQL) {
    if (pc_->keyStep < 0) {
      auto row = QueryRow("SELECT @@innodb_autoinc_lock_mode, @@auto_increment_increment");
      if (!row) return std::unexpected(row.error());
      pc_->keyStep = row->I64(size_t{0}) <= 1 ? std::max<int64_t>(1, row->I64(size_t{1})) : 0;
    }
    manyPerStatement = pc_->keyStep > 0;
  }
  std::vector<uint64_t> keys;
  keys.reserve(rows.size());
  const std::string head = "INSERT INTO " + QuoteIdent(table, e) + " (" + ColumnList(columns, e) + ") VALUES ";
  const std::string marks = Marks(columns.size());
  for (size_t from = 0; from < rows.size();) {
    const size_t left = rows.size() - from;
    const size_t per = manyPerStatement ? RowsPerStatement(left, 64) : 1;
    if (per == 1) {
      auto id = InsertId(table, columns, rows[from], keyColumn);
      if (!id) return std::unexpected(id.error());
      keys.push_back(*id);
      ++from;
      continue;
    }
    std::string text = head;
    Args args;
    AppendRows(text, args, rows, from, from + per, marks);
    const size_t first = keys.size();
    if (e == Engine::MySQL) {
      auto n = Exec(text, args);
      if (!n) return std::unexpected(n.error());
      auto id = LastInsertId(*pc_->sess, table);  // the statement's first key
      if (!id) return std::unexpected(id.error());
      if (*id == 0 || *n != per) return base::Fail(base::ErrorKind::Internal, "sql: multi-row insert gave no keys");
      for (size_t i = 0; i < per; ++i) keys.push_back(*id + i * static_cast<uint64_t>(pc_->keyStep));
    } else {
      text += " RETURNING " + QuoteIdent(keyColumn, e);
      auto got = Query(text, args);
      if (!got) return std::unexpected(got.error());
      if (got->size() != per) return base::Fail(base::ErrorKind::Internal, "sql: multi-row insert gave no keys");
      for (const auto& row : *got) keys.push_back(row.U64(size_t{0}));
      // RETURNING names no order; the keys rose with the rows.
      std::sort(keys.begin() + static_cast<std::ptrdiff_t>(first), keys.end());
    }
    from += per;
  }
  return keys;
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
  if (auto err = BeginOn(*pool_, *lease->pc_)) return std::unexpected(err);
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
