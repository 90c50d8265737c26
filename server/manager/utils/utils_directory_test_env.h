// Fixture of the console's directory operation tests: a fresh database of
// office mode on each engine, the operation-log writer running, the Kernel's
// group cache emptied, and readers of records, roles and rule texts.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/db/db_cache.h"
#include "server/db/directory_test_env.h"
#include "server/kernel/group_list.h"
#include "server/manager/utils/utils_operlog.h"

namespace manager {

using namespace std::chrono_literals;

struct OperRow {
  uint64_t targetID = 0;
  std::string targetName, oldValue, newValue;
};

class DirectoryOpsTest : public db::testenv::DirectoryDB {
 protected:
  void SetUp() override {
    DirectoryDB::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db::InvalidateCaches();
    db::SetLogTimingsForTest({.tick = std::chrono::milliseconds(20),
                              .firstClean = std::chrono::hours(1),
                              .checkEvery = std::chrono::hours(1),
                              .passPause = std::chrono::milliseconds(1)});
    db::InitOperLog();
    kernel::GroupList().ResetForTest();
    started_ = true;
  }
  void TearDown() override {
    if (started_) db::testenv::StopLogWritersForTest();
    kernel::GroupList().ResetForTest();
    DirectoryDB::TearDown();
  }

  // Every operation record of the action once the writer has stored at
  // least `count` of them, oldest first.
  std::vector<OperRow> OperLogs(int action, size_t count = 1) {
    std::vector<OperRow> out;
    for (int i = 0; i < 500; ++i) {
      out.clear();
      auto rows = h_->Query(
          "SELECT target_id, target_name, old_value, new_value FROM vorn_operlog WHERE action = ? ORDER BY rid",
          {action});
      if (rows) {
        for (const auto& r : *rows) {
          out.push_back({r.U64(size_t{0}), r.Text(size_t{1}), r.Text(size_t{2}), r.Text(size_t{3})});
        }
      }
      if (out.size() >= count) return out;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "fewer than " << count << " records of action " << action;
    return out;
  }
  OperRow OperLog(int action) {
    auto rows = OperLogs(action);
    return rows.empty() ? OperRow{} : rows.back();
  }
  // Records of actions that must not have been written: every record queued
  // before the marker is stored before it.
  int64_t OperCountAfterFlush(int action) {
    static uint64_t marker = 900000;
    LogManagerOper(1, 199, ++marker, "marker", "", "");
    for (int i = 0; i < 500; ++i) {
      if (Count("SELECT COUNT(*) FROM vorn_operlog WHERE action = 199 AND target_id = ?", {marker}) > 0) break;
      std::this_thread::sleep_for(10ms);
    }
    return Count("SELECT COUNT(*) FROM vorn_operlog WHERE action = ?", {action});
  }
  int64_t DataVersion(uint32_t uid) { return Count("SELECT attrver FROM vorn_user WHERE uid = ?", {uid}); }
  int64_t Role(uint32_t gid, uint32_t uid) {
    return Count("SELECT COALESCE(MAX(type), -1) FROM vorn_groupuser WHERE gid = ? AND uid = ?", {gid, uid});
  }
  int64_t MemberRows(uint32_t gid) { return Count("SELECT COUNT(*) FROM vorn_groupuser WHERE gid = ?", {gid}); }
  bool TableReadable(const std::string& table) { return h_->QueryI64("SELECT COUNT(*) FROM " + table).has_value(); }
  std::string UserRule(uint32_t uid) {
    auto row = h_->QueryRow("SELECT permission FROM vorn_user WHERE uid = ?", {uid});
    return row ? row->Text(size_t{0}) : "<none>";
  }
  std::string DeptRule(int64_t did) {
    auto row = h_->QueryRow("SELECT permission FROM vorn_dept WHERE did = ?", {did});
    return row ? row->Text(size_t{0}) : "<none>";
  }
  // A group of the given limit with `count` member rows of uids from `first`
  // (no user rows are needed for members).
  uint32_t GroupWithMembers(int64_t maxUser, uint32_t first, uint32_t count) {
    uint32_t gid = AddGroup(owner_, "满员群");
    std::vector<uint32_t> uids;
    for (uint32_t i = 1; i < count; ++i) uids.push_back(first + i);
    EXPECT_FALSE(db::BatchAddGroupMembers(gid, uids, 0));
    Exec("UPDATE vorn_group SET maxuser = ? WHERE gid = ?", {maxUser, gid});
    return gid;
  }

  uint32_t owner_ = 0;
  bool started_ = false;
};

}  // namespace manager
