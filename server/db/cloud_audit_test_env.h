// Shared fixture of the cloud-drive, statistics, audit and console-search
// suites: a fresh database with the whole schema on every engine, JSON text
// of results, and a fixed instant for date columns.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "server/comm/comm_json.h"
#include "server/comm/comm_textfmt.h"
#include "server/db/db_test_env.h"

namespace db::testenv {

class SchemaDB : public FreshDB {
 protected:
  void SetUp() override {
    FreshDB::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CreateSchema();
  }

  // Compact JSON of a value, as the services write it.
  static std::string JSON(const comm::Any& v) {
    auto text = comm::json::Encode(v);
    EXPECT_TRUE(text) << text.error().Text();
    return text ? *text : "";
  }

  // A fixed instant (2024-03-05 06:07:08 UTC) and its RFC 3339 text in the
  // process's local time.
  static platform::sql::DateTime Fixed(int64_t plusSeconds = 0) {
    return platform::sql::DateTime::FromUnix(1709618828 + plusSeconds);
  }
  static std::string FixedText(int64_t plusSeconds = 0) {
    return comm::FormatRFC3339(comm::TimePoint(std::chrono::seconds(1709618828 + plusSeconds)));
  }

  // Statements a lease sends while fn runs on it.
  template <class F>
  uint64_t StatementsOf(F&& fn) {
    auto lease = Conn();
    uint64_t before = lease.StatementCount();
    fn(lease);
    return lease.StatementCount() - before;
  }
};

#define KV_ENGINE_SUITE(Suite)                                                                        \
  class Suite : public testenv::SchemaDB {};                                                          \
  INSTANTIATE_TEST_SUITE_P(Engines, Suite, ::testing::ValuesIn(platform::sql::testenv::AllEngines()), \
                           testenv::EngineCaseName)

}  // namespace db::testenv
