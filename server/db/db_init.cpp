#include "server/db/db_init.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "server/comm/comm_log.h"
#include "server/db/db_helper.h"
#include "server/db/db_schema.h"

namespace db {

namespace sql = platform::sql;

namespace {

std::atomic<std::shared_ptr<sql::Handle>> gHandle;

// What OpenDatabase opened, and the table maker's handle on it.
std::mutex makerMu;
std::optional<sql::ConnParams> openedParams;
std::weak_ptr<sql::Handle> openedHandle;
std::shared_ptr<sql::Handle> maker;

// Quotes the database name as an identifier of the engine (closing quote doubled).
std::string QuotedName(std::string_view name, sql::Engine e) { return sql::QuoteIdent(name, e); }

}  // namespace

// Every database call of every thread reads the handle. A load of the atomic
// shared pointer takes its lock, which spins and yields when contended (a
// tenth of the message store's CPU with 64 senders); so each thread keeps a
// weak copy and loads the handle again only after it was replaced. The weak
// copy keeps no replaced handle, nor its connections, alive.
std::atomic<uint64_t> gHandleGen{1};

std::shared_ptr<sql::Handle> DatabaseHandle() {
  thread_local uint64_t gen = 0;
  thread_local std::weak_ptr<sql::Handle> kept;
  const uint64_t now = gHandleGen.load(std::memory_order_acquire);
  if (gen == now) {
    if (auto h = kept.lock()) return h;
  }
  auto h = gHandle.load();
  kept = h;
  gen = now;
  return h;
}
void SetDatabaseHandle(std::shared_ptr<sql::Handle> handle) {
  gHandle.store(std::move(handle));
  gHandleGen.fetch_add(1, std::memory_order_acq_rel);
}

sql::ConnParams ConnParamsFrom(const config::DBParams& p) {
  sql::ConnParams c;
  c.engine = p.engine;
  c.path = p.path;
  c.host = p.host;
  c.port = static_cast<int>(p.port);
  c.user = p.user;
  c.password = p.password;
  c.database = p.name;
  if (!p.charset.empty()) c.charset = p.charset;
  if (!p.sslmode.empty()) c.sslmode = p.sslmode;
  return c;
}

sql::PoolLimits PoolLimitsFromConfig() {
  sql::PoolLimits l;
  int64_t open = config::MaxOpenConns(), idle = config::MaxIdleConns();
  l.maxOpen = open < 1 || open > 1'000'000 ? 100 : static_cast<int>(open);
  l.maxIdle = idle < 1 || idle > 1'000'000 ? 10 : static_cast<int>(idle);
  return l;
}

void ensureDatabaseWith(const config::DBParams& p) {
  const sql::Engine engine = p.engine;
  if (engine == sql::Engine::SQLite) return;
  // The maintenance connection names no database (or the engine's own).
  config::DBParams server = p;
  server.name = engine == sql::Engine::Postgres ? "postgres" : engine == sql::Engine::SQLServer ? "master" : "";
  auto h = sql::Handle::Open(ConnParamsFrom(server), {.limits = {.maxOpen = 1, .maxIdle = 1}, .silent = true});
  if (!h) {
    comm::Logf("[DB] 无法连接数据库服务器以创建数据库: {}", h.error());
    return;
  }
  auto& db = **h;
  switch (engine) {
    case sql::Engine::MySQL:
      (void)db.Exec(fmt::format("CREATE DATABASE IF NOT EXISTS {} CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci",
                                QuotedName(p.name, engine)));
      break;
    case sql::Engine::Postgres: {
      auto n = db.QueryI64("SELECT COUNT(*) FROM pg_database WHERE datname = ?", {p.name});
      if (!n || *n == 0) (void)db.Exec("CREATE DATABASE " + QuotedName(p.name, engine) + " ENCODING 'UTF8'");
      break;
    }
    case sql::Engine::SQLServer: {
      auto n = db.QueryI64("SELECT COUNT(*) FROM sys.databases WHERE name = ?", {p.name});
      if (n && *n == 0) (void)db.Exec("CREATE DATABASE " + QuotedName(p.name, engine));
      break;
    }
    default: break;
  }
  db.Close();
}

void ensureDatabase() { ensureDatabaseWith(config::GetDBParams()); }

void OpenDatabase() {
  // The access layer's entries carry the logger's clock text.
  sql::SetLogSink({.timeText = comm::LogTimeNow, .write = {}});
  // The one reading of the engine: the handle keeps it, every connection reports it.
  config::DBParams p = config::GetDBParams();  // ends the process on an unsupported type
  (void)config::GetRunMode();
  // The access layer reads ':' as a parameter marker; control characters have
  // no place in a name either.
  for (unsigned char c : p.name)
    if (c == ':' || c < 0x20 || c == 0x7f) comm::LogFatalf("数据库名称无效: {}", p.name);
  ensureDatabaseWith(p);
  auto h = sql::Handle::Open(ConnParamsFrom(p), {.limits = PoolLimitsFromConfig()});
  if (!h) comm::LogFatalf("数据库连接失败 [{}]: {}", p.type, h.error());
  {
    std::lock_guard lk(makerMu);
    openedParams = ConnParamsFrom(p);
    openedHandle = *h;
    maker.reset();
  }
  SetDatabaseHandle(*h);
}

std::shared_ptr<sql::Handle> TableMakerHandle() {
  std::lock_guard lk(makerMu);
  auto h = DatabaseHandle();
  if (!openedParams || openedParams->engine != sql::Engine::SQLite || !h || h != openedHandle.lock() || h->Closed())
    return nullptr;
  if (!maker) {
    sql::PoolLimits one{.maxOpen = 1, .maxIdle = 1, .maxLife = std::chrono::hours(24 * 365)};
    one.maxIdleTime = one.maxLife;
    auto opened = sql::Handle::Open(*openedParams, {.limits = one});
    if (!opened) return nullptr;
    // SQLite finds the entries of each new table by reading its schema
    // table whole: a page cache that holds it spares those reads.
    if (auto lease = (*opened)->Acquire()) (void)lease->Exec("PRAGMA cache_size = -32768");
    maker = *opened;
  }
  return maker;
}

void CloseDB() {
  if (auto h = DatabaseHandle()) h->Close();
  std::lock_guard lk(makerMu);
  if (maker) maker->Close();
  maker.reset();
  openedParams.reset();
}

// ---- start-up: schema, migrations and first ids ----

void InitDB() {
  OpenDatabase();
  const int runMode = static_cast<int>(config::GetRunMode());
  auto lease = DatabaseHandle()->Acquire();
  if (!lease) comm::LogFatalf("自动建表失败: {}", lease.error());
  if (auto err = PrepareSchema(*lease, runMode)) comm::LogFatalf("自动建表失败: {}", err);
}

}  // namespace db
