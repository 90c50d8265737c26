// Rows per second of the backup, the restore and the migration to MariaDB
// and PostgreSQL, beside two anchors measured in the same run on the same
// rows:
//   - the sqlite3 program copying the same tables between two attached
//     files (INSERT ... SELECT, one transaction);
//   - psql's \copy of the same rows (CSV written beforehand, not timed)
//     into the PostgreSQL tables the migration made.
// Aims: backup and restore at least 100,000 rows/s on SQLite, migration at
// least 50,000 rows/s.
//
// The database (SQLite, office mode): 20 groups with 40,000 messages and
// 5,000 status rows each, 100,000 one-to-one messages, 2,000 users
// (about 1,000,000 rows; --quick: a tenth).
//
// Usage: backup_bench [--quick] [--engines sqlite,mysql,postgres]
// MariaDB and PostgreSQL run when the test servers' KV_TEST_MYSQL_* and
// KV_TEST_PG_* variables are set (scripts/test-services.sh); each target
// gets a database of its own, dropped at the end.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/sql/schema.h"
#include "platform/sql/sql.h"
#include "platform/sql/sql_test_env.h"
#include "server/backup/backup.h"
#include "server/config/config.h"
#include "server/db/db_init.h"
#include "server/db/db_schema.h"
#include "server/db/db_tables.h"

namespace {

namespace fs = std::filesystem;
namespace sql = platform::sql;
using Clock = std::chrono::steady_clock;

// The full sizes make 2,000 + 20 * (1 + 40,000 + 5,000) + 100,000 = 1,002,020 rows, the 1 being
// the group's own row.
struct Sizes {
  int groups = 20;
  int groupMessages = 40000;
  int groupStatus = 5000;
  int userMessages = 100000;
  int users = 2000;
};

// Leaves through std::exit, so the clean-up at the end of main does not run.
[[noreturn]] void Die(const std::string& what, const std::string& err) {
  std::fprintf(stderr, "backup_bench: %s: %s\n", what.c_str(), err.c_str());
  std::exit(1);
}
// Unwraps a result or ends the program, so the measured steps below need no error paths of their
// own.
template <class T>
T Must(comm::Result<T> r, const std::string& what) {
  if (!r) Die(what, r.error().Text());
  return std::move(*r);
}
// An Error tests true when it holds a failure, the reverse of a Result.
void Must(const comm::Error& err, const std::string& what) {
  if (err) Die(what, err.Text());
}

// Uses the steady clock, so a change of the system time cannot distort a measurement. The work
// hands results back through captured references.
double Seconds(const std::function<void()>& fn) {
  const auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int Run(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  // rc is the raw value of std::system; on POSIX a command's exit code 1 shows up as 256.
  if (rc != 0) Die(cmd, fmt::format("exit {}", rc));
  return rc;
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Writes the collected rows in one transaction and empties the vector, so callers can go on
// filling the same one. Values must stand in the order of cols.
void Insert(sql::Conn& c, std::string_view table, const std::vector<std::string>& cols, std::vector<sql::Args>& rows) {
  Must(c.Transact([&](sql::Conn& tx) -> comm::Error {
         auto n = tx.InsertRows(table, cols, rows, 40);
         return n ? comm::Error() : n.error();
       }),
       std::string(table));
  rows.clear();
}

// Fills the database; the number of rows written.
int64_t Fill(sql::Conn& c, const Sizes& s) {
  int64_t total = 0;
  std::vector<sql::Args> rows;
  for (int u = 0; u < s.users; ++u) {
    rows.push_back({1000 + u, fmt::format("user{}", u), fmt::format("用户{}", u), "x", "y"});
  }
  // Counted before Insert empties the vector.
  total += static_cast<int64_t>(rows.size());
  Insert(c, "vorn_user", {"uid", "account", "name", "password", "salt"}, rows);
  // A fixed start with one second per row gives the same times on every run.
  const int64_t t0 = 1735689600;
  for (int g = 0; g < s.groups; ++g) {
    const uint32_t gid = 50000 + static_cast<uint32_t>(g);
    rows.push_back({gid, fmt::format("群{}", g), 1000});
    Insert(c, "vorn_group", {"gid", "name", "rootuid"}, rows);
    // The group's message and status tables must exist before the inserts below.
    Must(db::CreateGroupMessageTables(c, gid), "group tables");
    const std::string msg = fmt::format("vorn_msg_group_{}", gid);
    for (int m = 0; m < s.groupMessages; ++m) {
      rows.push_back({1000 + m % s.users, fmt::format("群消息 {} {}", m, std::string(60, 'g')), "",
                      sql::DateTime::FromUnix(t0 + m)});
      // Flushing every 20,000 rows bounds the memory and the size of a transaction.
      if (rows.size() == 20000) Insert(c, msg, {"send_uid", "content", "mention", "send_time"}, rows);
    }
    // Writes the remainder. At full size 40,000 messages are flushed by the loop in two lots and
    // the vector is empty here; with --quick all 4,000 are written here.
    Insert(c, msg, {"send_uid", "content", "mention", "send_time"}, rows);
    for (int m = 0; m < s.groupStatus; ++m) {
      // Ten receivers per message, so no pair repeats: m = 57 gives message 6 and user 1007.
      rows.push_back({1 + m / 10, 1000 + m % 10, 4, sql::DateTime::FromUnix(t0 + m)});
    }
    Insert(c, msg + "_status", {"mid", "recv_uid", "status", "sent_time"}, rows);
    total += 1 + s.groupMessages + s.groupStatus;
  }
  for (int m = 0; m < s.userMessages; ++m) {
    // Each user writes to the next one and the last to the first: with 2,000 users, m = 1999 goes
    // from 2999 to 1000.
    rows.push_back({1000 + m % s.users, 1000 + (m + 1) % s.users, m, m, fmt::format("你好 {} {}", m, std::string(60, 'u')),
                    sql::DateTime::FromUnix(t0 + m)});
    if (rows.size() == 20000) {
      Insert(c, "vorn_msg_data_user", {"send_uid", "recv_uid", "send_post", "recv_post", "content", "send_time"}, rows);
    }
  }
  Insert(c, "vorn_msg_data_user", {"send_uid", "recv_uid", "send_post", "recv_post", "content", "send_time"}, rows);
  total += s.userMessages;
  return total;
}

// A fresh database on a test server; its parameters, and the server's.
std::optional<std::pair<sql::ConnParams, sql::ConnParams>> NewDatabase(const char* prefix, sql::Engine e,
                                                                       const std::string& name) {
  auto server = sql::testenv::FromEnv(prefix, e);
  // Unset variables are no error; the caller reports the engine as skipped.
  if (!server) return std::nullopt;
  auto admin = Must(sql::Handle::Open(*server, {.silent = true}), "admin connection");
  Must(admin->Exec("CREATE DATABASE " + sql::QuoteIdent(name, e)), "create database");
  admin->Close();
  sql::ConnParams p = *server;
  p.database = name;
  // The server's own parameters go along because dropping the database later needs a connection
  // that is not inside it.
  return std::make_pair(p, *server);
}

// Clean-up only, so errors are ignored. On PostgreSQL, FORCE ends sessions still connected, which
// would otherwise block the drop.
void DropDatabase(const sql::ConnParams& server, const std::string& name) {
  auto admin = sql::Handle::Open(server, {.silent = true});
  if (!admin) return;
  (void)(*admin)->Exec("DROP DATABASE IF EXISTS " + sql::QuoteIdent(name, server.engine) +
                       (server.engine == sql::Engine::Postgres ? " WITH (FORCE)" : ""));
  (*admin)->Close();
}

// An anchorRate of 0 means there is nothing to compare with and leaves the ratio out.
void Report(const std::string& what, int64_t rows, double secs, double anchorRate = 0) {
  const double rate = rows / secs;
  std::string line = fmt::format("{:<28} rows={} secs={:.2f} rows/s={:.0f}", what, rows, secs, rate);
  if (anchorRate > 0) line += fmt::format(" ({:.2f}x the anchor)", rate / anchorRate);
  std::printf("%s\n", line.c_str());
  // Shows each result at once even when the output goes to a pipe or file.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Sizes s;
  std::string engines = "sqlite,mysql,postgres";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      // The number of groups stays at 20, so a quick run has 200 + 20 * 4,501 + 10,000 = 100,220
      // rows.
      s.groupMessages /= 10;
      s.groupStatus /= 10;
      s.userMessages /= 10;
      s.users /= 10;
    } else if (a == "--engines" && i + 1 < argc) {
      engines = argv[++i];
    } else {
      std::fprintf(stderr, "usage: backup_bench [--quick] [--engines sqlite,mysql,postgres]\n");
      return 2;
    }
  }
  const std::string dir = sql::testenv::TempDir();
  fs::create_directories(dir + "/config");
  fs::current_path(dir);
  // The temporary stream is destroyed at the end of this statement, so the file is complete before
  // Load reads it.
  std::ofstream(dir + "/config/kestrovasvr.ini") << "[runtime]\nrun_mode = 0\n[database]\ntype = sqlite\n";
  config::Load(dir + "/config/kestrovasvr.ini");

  sql::ConnParams live;
  live.path = dir + "/live.db";
  auto h = Must(sql::Handle::Open(live, {.silent = true}), "open");
  // RunBackup and RestoreDatabase are given no handle as an argument, so the process-wide one must
  // be set before they run.
  db::SetDatabaseHandle(h);
  int64_t rows = 0;
  {
    auto c = Must(h->Acquire(), "lease");
    Must(db::PrepareSchema(c, 0), "schema");
    const double secs = Seconds([&] { rows = Fill(c, s); });
    std::printf("filled %lld rows in %.2f s\n", static_cast<long long>(rows), secs);
  }

  // The anchor on SQLite: the same tables copied between attached files.
  double sqliteAnchor = 0;
  {
    std::string script = "ATTACH " + Quote(live.path) + " AS src; BEGIN;";
    auto c = Must(h->Acquire(), "lease");
    auto tables = Must(sql::TablesWithPrefix(c, "vorn_"), "tables");
    // CREATE TABLE AS copies columns and rows but no indexes or keys, so this anchor does less
    // work than an insert into the real schema.
    for (const auto& t : tables) script += fmt::format(" CREATE TABLE main.{0} AS SELECT * FROM src.{0};", t);
    script += " COMMIT;";
    const double secs = Seconds([&] { Run("sqlite3 " + Quote(dir + "/anchor.db") + " " + Quote(script)); });
    // Divides by the count from Fill, as the other rates do, so the figures can be compared.
    sqliteAnchor = rows / secs;
    Report("anchor sqlite3 attach copy", rows, secs);
  }

  std::string zip;
  const double backupSecs = Seconds([&] { zip = Must(backup::RunBackup("", {}), "backup"); });
  Report("backup (sqlite -> archive)", rows, backupSecs, sqliteAnchor);
  const double restoreSecs = Seconds([&] { Must(backup::RestoreDatabase(zip, {}), "restore"); });
  Report("restore (archive -> sqlite)", rows, restoreSecs, sqliteAnchor);

  // The process id keeps runs that share a server from using the same database name.
  const std::string suffix = fmt::format("{}", getpid());
  double pgRate = 0;
  std::optional<std::pair<sql::ConnParams, sql::ConnParams>> pg;
  for (auto [name, prefix, engine] : {std::tuple{"mysql", "KV_TEST_MYSQL", sql::Engine::MySQL},
                                      std::tuple{"postgres", "KV_TEST_PG", sql::Engine::Postgres}}) {
    // Only these two names are looked up; the SQLite measurements above run whatever the list
    // says.
    if (engines.find(name) == std::string::npos) continue;
    const std::string dbName = "kvbench_backup_" + suffix;
    auto target = NewDatabase(prefix, engine, dbName);
    if (!target) {
      std::printf("migration to %s: skipped (%s_* not set)\n", name, prefix);
      continue;
    }
    auto th = Must(sql::Handle::Open(target->first, {.silent = true}), "target");
    const double secs = Seconds([&] { Must(backup::RestoreDatabaseTo(zip, *th, {}), "migration"); });
    th->Close();
    Report(fmt::format("migration to {}", name), rows, secs);
    if (engine == sql::Engine::Postgres) {
      pgRate = rows / secs;
      // This database is kept because the psql anchor reuses its tables; it is dropped after that.
      pg = target;
    } else {
      DropDatabase(target->second, dbName);
    }
  }

  // The PostgreSQL anchor: psql's \copy of the same rows into the tables
  // the migration made (emptied first).
  if (pg) {
    const auto& p = pg->first;
    auto c = Must(h->Acquire(), "lease");
    auto tables = Must(sql::TablesWithPrefix(c, "vorn_"), "tables");
    std::string copy = "BEGIN;\n";
    for (const auto& t : tables) {
      // Empty tables are left out, and a failed count is treated like an empty table.
      if (c.QueryI64(fmt::format("SELECT COUNT(*) FROM {}", t)).value_or(0) == 0) continue;
      const std::string csv = dir + "/" + t + ".csv";
      // Runs outside the timing. The file has no header and the copy names no columns, so both
      // databases must have their columns in the same order.
      Run(fmt::format("sqlite3 -csv {} {} > {}", Quote(live.path), Quote("SELECT * FROM " + t), Quote(csv)));
      // The migrated rows are removed first, or the copy would meet the same keys again. psql
      // needs each \copy on a line of its own.
      copy += fmt::format("TRUNCATE {0};\n\\copy {0} FROM '{1}' WITH (FORMAT csv)\n", t, csv);
    }
    copy += "COMMIT;\n";
    std::ofstream(dir + "/copy.sql") << copy;
    // ON_ERROR_STOP makes psql exit with an error at the first failed statement, which Run turns
    // into an abort; otherwise a partial copy could be timed as a full one.
    const std::string cmd = fmt::format("PGPASSWORD={} psql -q -v ON_ERROR_STOP=1 -h {} -p {} -U {} -d {} -f {} > /dev/null",
                                        Quote(p.password), Quote(p.host), p.port, Quote(p.user), Quote(p.database),
                                        Quote(dir + "/copy.sql"));
    const double secs = Seconds([&] { Run(cmd); });
    Report("anchor psql \\copy", rows, secs);
    // Above 1 the migration was faster than psql.
    std::printf("migration to postgres / psql \\copy: %.2fx\n", pgRate / (rows / secs));
    DropDatabase(pg->second, p.database);
  }

  // Cleared before the handle closes, so nothing can pick up a closed one.
  db::SetDatabaseHandle(nullptr);
  h->Close();
  // Leaves the temporary folder, the working directory until now, before deleting it.
  fs::current_path("/");
  fs::remove_all(dir);
  return 0;
}
