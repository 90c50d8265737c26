// Fixture of the message-store tests: a fresh database with the current
// schema on each engine, and nothing remembered from an earlier database
// (post numbers, known group tables).
#pragma once

#include <gtest/gtest.h>

#include "server/db/db_cache.h"
#include "server/db/db_test_env.h"

namespace db::testenv {

class MsgStoreDB : public FreshDB {
 protected:
  void SetUp() override {
    FreshDB::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CreateSchema();
    InvalidateCaches();
  }
  void TearDown() override {
    InvalidateCaches();
    FreshDB::TearDown();
  }

  // A restart: the handle is opened again and nothing is remembered.
  void Restart() {
    Reopen();
    InvalidateCaches();
  }
};

inline auto AllEngineCases() { return ::testing::ValuesIn(platform::sql::testenv::AllEngines()); }

}  // namespace db::testenv
