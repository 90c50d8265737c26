// Test fixture of the database layer: a fresh, empty database per test on
// each engine available (SQLite always; MariaDB and PostgreSQL when the test
// script exported their servers), installed as the process's handle, and a
// capture of the process log.
//
// Building the whole schema costs more than most cases themselves, and every
// case runs in a process of its own: a database that needs the schema is
// copied from a template that the first case of a test binary's build makes
// (a file beside the binaries for SQLite, a template database on the
// PostgreSQL server, a database whose tables are copied on MariaDB).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "platform/sql/schema.h"
#include "platform/sql/sql.h"
#include "platform/sql/sql_test_env.h"
#include "server/comm/comm_log.h"
#include "server/comm/safego.h"
#include "server/db/dao_operlog.h"
#include "server/db/db_init.h"
#include "server/db/db_schema.h"

namespace db::testenv {

using platform::sql::Engine;
using platform::sql::Handle;
namespace sqltest = platform::sql::testenv;

inline platform::sql::OpenOptions Silent() {
  platform::sql::OpenOptions o;
  o.silent = true;
  return o;
}

// Stops the operation and login log writers as the server's stop does
// (shutdown first, so nothing restarts) and makes them startable again.
inline void StopLogWritersForTest() {
  comm::Shutdown();
  StopOperLog();
  EXPECT_TRUE(comm::WaitForShutdown(std::chrono::seconds(5)));
  comm::ResetShutdownForTest();
  ResetOperLogForTest();
  SetLogTimingsForTest({});
}

inline std::string EngineCaseName(const ::testing::TestParamInfo<sqltest::EngineCase>& info) {
  return info.param.name;
}

// Names this build of the running test binary: a binary built again (any
// change of code, the schema's included) gets templates of its own.
struct BinaryStamp {
  std::string dir;   // the folder of the binaries
  std::string name;  // the binary's file name
  std::string hash;  // 12 hex digits of its path, size and change time
};

inline const BinaryStamp& ThisBinary() {
  static const BinaryStamp stamp = [] {
    BinaryStamp b;
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    struct stat st{};
    ::stat("/proc/self/exe", &st);
    b.dir = exe.parent_path().string();
    b.name = exe.filename().string();
    b.hash = platform::crypto::Md5Hex(fmt::format("{}|{}|{}.{}", exe.string(), st.st_size, st.st_mtim.tv_sec,
                                                  st.st_mtim.tv_nsec))
                 .substr(0, 12);
    return b;
  }();
  return stamp;
}

// Brings the database of params to the schema of runMode with the step
// start-up runs.
inline void BuildSchemaIn(const platform::sql::ConnParams& params, int runMode) {
  auto h = Handle::Open(params, Silent());
  ASSERT_TRUE(h) << h.error().Text();
  {
    auto c = (*h)->Acquire();
    ASSERT_TRUE(c) << c.error().Text();
    auto err = PrepareSchema(*c, runMode);
    ASSERT_FALSE(err) << err.Text();
  }
  (*h)->Close();
}

// The SQLite file with the schema of runMode, made when missing. Several
// processes may make it at once: each writes a file of its own and moves it
// into place, so a reader only ever sees a whole one. Templates of earlier
// builds of this binary are removed.
inline std::string SQLiteSchemaTemplate(int runMode) {
  const BinaryStamp& b = ThisBinary();
  const std::filesystem::path dir = std::filesystem::path(b.dir) / "schema-templates";
  const std::string prefix = fmt::format("{}-{}-", b.name, runMode);
  const std::filesystem::path path = dir / (prefix + b.hash + ".db");
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return path.string();
  std::filesystem::create_directories(dir, ec);
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with(prefix) && n.find(b.hash) == std::string::npos) std::filesystem::remove(e.path(), ec);
  }
  const std::string own = sqltest::TempDir();
  platform::sql::ConnParams p;
  p.engine = Engine::SQLite;
  p.path = own + "/schema.db";
  BuildSchemaIn(p, runMode);
  if (::testing::Test::HasFatalFailure()) {
    std::filesystem::remove_all(own);
    return path.string();
  }
  // Closing the last connection folded the write-ahead log into the file.
  std::filesystem::copy_file(p.path, path.string() + "." + std::to_string(getpid()), ec);
  if (!ec) std::filesystem::rename(path.string() + "." + std::to_string(getpid()), path, ec);
  std::filesystem::remove_all(own);
  EXPECT_FALSE(ec) << ec.message();
  return path.string();
}

// The MariaDB database holding the tables of runMode, made when missing.
// The server has no database templates: a copy makes each table LIKE the
// template's. Only one process builds it (a named lock); the table
// kvtpl_ready, made last, tells a complete one from one whose builder died.
constexpr const char* kTemplateReady = "kvtpl_ready";

inline std::string MySQLSchemaTemplate(Handle& admin, const platform::sql::ConnParams& base, int runMode) {
  const BinaryStamp& b = ThisBinary();
  const std::string name = fmt::format("kvtpl_{}_{}_{}", platform::crypto::Md5Hex(b.name).substr(0, 8), runMode, b.hash);
  auto ready = [&](platform::sql::Conn& c) {
    auto n = c.QueryI64("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = ? AND table_name = ?",
                        {name, kTemplateReady});
    return n && *n > 0;
  };
  auto c = admin.Acquire();
  EXPECT_TRUE(c) << c.error().Text();
  if (!c || ready(*c)) return name;
  auto locked = c->QueryI64("SELECT GET_LOCK(?, 120)", {name});
  EXPECT_TRUE(locked && *locked == 1) << "no lock on " << name;
  if (!ready(*c)) {
    (void)c->Exec("DROP DATABASE IF EXISTS " + name);
    auto r = c->Exec("CREATE DATABASE " + name);
    EXPECT_TRUE(r) << r.error().Text();
    platform::sql::ConnParams p = base;
    p.database = name;
    BuildSchemaIn(p, runMode);
    if (!::testing::Test::HasFatalFailure())
      (void)c->Exec(fmt::format("CREATE TABLE {}.{} (id INT)", name, kTemplateReady));
  }
  (void)c->QueryI64("SELECT RELEASE_LOCK(?)", {name});
  return name;
}

// The PostgreSQL template database with the schema of runMode, made when
// missing: built under a name of this process and renamed, so a copy never
// starts from a half-built one. Templates of earlier builds are dropped.
inline std::string PostgresSchemaTemplate(Handle& admin, const platform::sql::ConnParams& base, int runMode) {
  const BinaryStamp& b = ThisBinary();
  const std::string prefix = fmt::format("kvtpl_{}_{}_", platform::crypto::Md5Hex(b.name).substr(0, 8), runMode);
  const std::string name = prefix + b.hash;
  auto n = admin.QueryI64("SELECT COUNT(*) FROM pg_database WHERE datname = ?", {name});
  EXPECT_TRUE(n) << n.error().Text();
  if (n && *n > 0) return name;
  std::string pattern;
  for (char ch : prefix) pattern += ch == '_' ? std::string("\\_") : std::string(1, ch);
  if (auto old = admin.Query("SELECT datname FROM pg_database WHERE datname LIKE ? AND datname <> ?",
                             {pattern + "%", name})) {
    for (const auto& r : *old) (void)admin.Exec("DROP DATABASE IF EXISTS " + r.Text("datname"));
  }
  const std::string building = fmt::format("kvtplbuild_{}_{}", getpid(), runMode);
  auto r = admin.Exec("CREATE DATABASE " + building);
  EXPECT_TRUE(r) << r.error().Text();
  platform::sql::ConnParams p = base;
  p.database = building;
  BuildSchemaIn(p, runMode);
  // Another process may have finished the same template first.
  if (::testing::Test::HasFatalFailure() || !admin.Exec("ALTER DATABASE " + building + " RENAME TO " + name)) {
    (void)admin.Exec("DROP DATABASE IF EXISTS " + building);
  }
  return name;
}

class FreshDB : public ::testing::TestWithParam<sqltest::EngineCase> {
 protected:
  void SetUp() override {
    dir_ = sqltest::TempDir();
    std::string why;
    auto p = sqltest::ParamsFor(GetParam().engine, dir_, &why);
    if (!p) GTEST_SKIP() << why;
    base_ = *p;
    params_ = base_;
    if (base_.engine != Engine::SQLite) {
      static std::atomic<int> serial{0};
      dbName_ = fmt::format("kvdb_{}_{}", getpid(), ++serial);
      auto admin = Handle::Open(base_, Silent());
      ASSERT_TRUE(admin) << admin.error().Text();
      auto q = platform::sql::QuoteIdent(dbName_, base_.engine);
      auto r = (*admin)->Exec("CREATE DATABASE " + q);
      ASSERT_TRUE(r) << r.error().Text();
      (*admin)->Close();
      params_.database = dbName_;
    }
    Reopen();
  }

  void TearDown() override {
    StopLogCapture();
    SetDatabaseHandle(nullptr);
    if (h_) h_->Close();
    h_.reset();
    if (!dbName_.empty()) {
      auto admin = Handle::Open(base_, Silent());
      if (admin) {
        auto q = platform::sql::QuoteIdent(dbName_, base_.engine);
        (void)(*admin)->Exec("DROP DATABASE IF EXISTS " + q +
                             (base_.engine == Engine::Postgres ? " WITH (FORCE)" : ""));
        (*admin)->Close();
      }
    }
    std::filesystem::remove_all(dir_);
  }

  // Closes and opens the handle again, as a restart of the server does.
  void Reopen() {
    SetDatabaseHandle(nullptr);
    if (h_) h_->Close();
    auto h = Handle::Open(params_);
    ASSERT_TRUE(h) << h.error().Text();
    h_ = *h;
    SetDatabaseHandle(h_);
  }

  Engine engine() const { return params_.engine; }

  // Gives the fresh database (as SetUp made it) the schema of runMode, as
  // start-up does: a copy of the template where the engine has one.
  void CreateSchema(int runMode = 0);
  // Runs start-up's schema step on the database as it is now.
  void RunSchemaStep(int runMode = 0);

  platform::sql::Lease Conn() {
    auto l = h_->Acquire();
    EXPECT_TRUE(l) << l.error().Text();
    return std::move(*l);
  }

  int64_t Count(const std::string& sql, const platform::sql::Args& args = {}) {
    auto n = h_->QueryI64(sql, args);
    EXPECT_TRUE(n) << sql << ": " << n.error().Text();
    return n ? *n : -1;
  }

  void Exec(const std::string& sql, const platform::sql::Args& args = {}) {
    auto r = h_->Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }

  // Process log lines written from now on go to a file; Log() reads them.
  void StartLogCapture() {
    StopLogCapture();
    logPath_ = dir_ + "/log.txt";
    logFd_ = ::open(logPath_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600);
    comm::SetLogFdForTest(logFd_);
  }
  void StopLogCapture() {
    if (logFd_ >= 0) {
      comm::SetLogFdForTest(-1);
      ::close(logFd_);
      logFd_ = -1;
    }
  }
  std::string Log() const {
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }

  std::string dir_;
  std::string dbName_;
  platform::sql::ConnParams base_, params_;
  std::shared_ptr<Handle> h_;
  std::string logPath_;
  int logFd_ = -1;
};

inline void FreshDB::RunSchemaStep(int runMode) {
  auto c = Conn();
  auto err = PrepareSchema(c, runMode);
  ASSERT_FALSE(err) << err.Text();
}

inline void FreshDB::CreateSchema(int runMode) {
  switch (params_.engine) {
    case Engine::SQLite: {
      const std::string tpl = SQLiteSchemaTemplate(runMode);
      SetDatabaseHandle(nullptr);
      h_->Close();
      std::error_code ec;
      for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(params_.path + suffix, ec);
      std::filesystem::copy_file(tpl, params_.path, std::filesystem::copy_options::overwrite_existing, ec);
      ASSERT_FALSE(ec) << ec.message();
      break;
    }
    case Engine::Postgres: {
      auto admin = Handle::Open(base_, Silent());
      ASSERT_TRUE(admin) << admin.error().Text();
      const std::string tpl = PostgresSchemaTemplate(**admin, base_, runMode);
      SetDatabaseHandle(nullptr);
      h_->Close();
      auto q = platform::sql::QuoteIdent(dbName_, base_.engine);
      // Without FORCE: the server ends an autovacuum worker itself, and a
      // test's role may not end it.
      auto r = (*admin)->Exec("DROP DATABASE " + q);
      ASSERT_TRUE(r) << r.error().Text();
      r = (*admin)->Exec("CREATE DATABASE " + q + " TEMPLATE " + tpl);
      ASSERT_TRUE(r) << r.error().Text();
      (*admin)->Close();
      break;
    }
    case Engine::MySQL: {
      auto admin = Handle::Open(base_, Silent());
      ASSERT_TRUE(admin) << admin.error().Text();
      const std::string tpl = MySQLSchemaTemplate(**admin, base_, runMode);
      (*admin)->Close();
      auto c = Conn();
      auto tables = c.Query("SELECT table_name FROM information_schema.tables WHERE table_schema = ? AND table_name <> ?",
                            {tpl, kTemplateReady});
      ASSERT_TRUE(tables) << tables.error().Text();
      for (const auto& t : *tables) {
        const std::string table = t.Text(size_t{0});
        auto r = c.Exec(fmt::format("CREATE TABLE {} LIKE {}.{}", table, tpl, table));
        ASSERT_TRUE(r) << table << ": " << r.error().Text();
      }
      // A copied table starts its counter again.
      SetAutoIncrement(c);
      ProbeStartupTables(c);
      return;
    }
    default:
      RunSchemaStep(runMode);
      return;
  }
  Reopen();
  // What start-up reads from the catalogue after its schema step.
  auto c = Conn();
  ProbeStartupTables(c);
}

}  // namespace db::testenv
