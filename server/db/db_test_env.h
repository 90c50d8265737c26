// Test fixture of the database layer: a fresh, empty database per test on
// each engine available (SQLite always; MariaDB and PostgreSQL when the test
// script exported their servers), installed as the process's handle, and a
// capture of the process log.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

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

  // Brings the fresh database to the current schema, as start-up does.
  void CreateSchema(int runMode = 0);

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

inline void FreshDB::CreateSchema(int runMode) {
  auto c = Conn();
  auto err = PrepareSchema(c, runMode);
  ASSERT_FALSE(err) << err.Text();
}

}  // namespace db::testenv
