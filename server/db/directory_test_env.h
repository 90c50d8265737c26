// Fixture of the directory tests: a fresh database of the run mode on each
// engine, the schema created as start-up does, a configuration file the test
// writes, and small builders for users, groups and departments.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/config/config.h"
#include "server/db/dao_group.h"
#include "server/db/dao_user.h"
#include "server/db/db_test_env.h"

namespace db::testenv {

class DirectoryDB : public FreshDB {
 protected:
  void SetUp() override {
    FreshDB::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CreateSchema(RunMode());
    LoadConfig("");
  }
  void TearDown() override {
    config::ResetForTest();
    FreshDB::TearDown();
  }

  virtual int RunMode() const { return 0; }

  // Replaces the configuration with this INI text (run_mode follows the
  // fixture's unless the text sets it).
  void LoadConfig(const std::string& ini) {
    std::string path = dir_ + "/kestrovasvr.ini";
    std::ofstream(path) << "[runtime]\nrun_mode = " << RunMode() << "\n" << ini;
    config::Load(path);
  }

  uint32_t AddUser(const std::string& account, const std::string& name = "", const std::string& shows = "") {
    auto uid = CreateUser(account, name.empty() ? account : name, "", "", shows);
    EXPECT_TRUE(uid) << uid.error().Text();
    return uid.value_or(0);
  }

  // A live group owned by owner, with member rows for owner and members.
  uint32_t AddGroup(uint32_t owner, const std::string& name, const std::vector<uint32_t>& members = {}) {
    auto gid = GroupCreate(owner, name);
    EXPECT_TRUE(gid) << gid.error().Text();
    if (!gid) return 0;
    std::vector<uint32_t> all{owner};
    all.insert(all.end(), members.begin(), members.end());
    auto err = BatchAddGroupMembers(*gid, all, 0);
    EXPECT_FALSE(err) << err.Text();
    return *gid;
  }

  int64_t AddDept(const std::string& name, int64_t pdid = 0, int64_t rorder = 0, const std::string& permission = "") {
    auto id = h_->InsertId("vorn_dept", {"pdid", "name", "rorder", "regswitch", "disksize", "permission"},
                           {pdid, name, rorder, 0, 8192, permission}, "did");
    EXPECT_TRUE(id) << id.error().Text();
    return static_cast<int64_t>(id.value_or(0));
  }

  void AddDeptUser(uint32_t uid, int64_t did, int64_t rorder = 0) {
    Exec("INSERT INTO vorn_deptuser (uid, did, rorder) VALUES (?, ?, ?)", {uid, did, rorder});
  }
};

// Runs the fixture on every engine with a live server here.
#define KV_DIRECTORY_ENGINES(Fixture)                                                                          \
  INSTANTIATE_TEST_SUITE_P(Engines, Fixture, ::testing::ValuesIn(platform::sql::testenv::AllEngines()), \
                           ::db::testenv::EngineCaseName)

}  // namespace db::testenv
