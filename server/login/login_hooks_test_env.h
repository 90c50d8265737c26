// Fixture of the tests of groups, profiles, friends and the Kernel hooks:
// the Login workers' fixture with every Kernel hook bound as the server
// binds them (so Kernel clients log in as registered users), plus readers of
// the operation log and of Kernel frames, and builders of client frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/kernel/kernel_hooks.h"
#include "server/kernel/ptl/ptl.h"
#include "server/login/login_db_test_env.h"
#include "server/login/svr_login.h"

namespace login::testing {

using kvtest::Bytes;

inline std::string Encode(const comm::Any& v) { return comm::json::Encode(v).value_or(""); }

struct OperLogRow {
  int64_t logType = 0, action = 0;
  uint64_t operUID = 0, targetID = 0;
  std::string operName, targetName, oldValue, newValue, ip;
};

class HookedLoginTest : public LoginDBTest {
 protected:
  void SetUp() override {
    // Bound before the Kernel starts, as the server's start does.
    kernel::ResetHooksForTest();
    InitKernelCallbacks();
    LoginDBTest::SetUp();
  }
  void TearDown() override {
    LoginDBTest::TearDown();
    kernel::ResetHooksForTest();
  }

  // The newest operation record with this action, once the writer has
  // stored `count` of them.
  OperLogRow WaitOperLog(int action, size_t count = 1) {
    OperLogRow out;
    bool found = kvtest::WaitUntil([&] {
      auto rows = h_->Query(
          "SELECT log_type, action, oper_uid, target_id, oper_name, target_name, old_value, new_value, ip "
          "FROM vorn_operlog WHERE action = ? ORDER BY rid DESC",
          {action});
      if (!rows || rows->size() < count) return false;
      const auto& r = rows->front();
      out = OperLogRow{r.I64(size_t{0}), r.I64(size_t{1}), r.U64(size_t{2}), r.U64(size_t{3}), r.Text(size_t{4}),
                       r.Text(size_t{5}),  r.Text(size_t{6}), r.Text(size_t{7}), r.Text(size_t{8})};
      return true;
    });
    if (!found) ADD_FAILURE() << "no operation record " << action << " (#" << count << ")";
    return out;
  }
  int64_t OperLogCount(int action) {
    return Count("SELECT COUNT(*) FROM vorn_operlog WHERE action = ?", {action});
  }
  int64_t DataVersion(uint32_t uid) { return Count("SELECT attrver FROM vorn_user WHERE uid = ?", {uid}); }

  // Frames of command cmd that reach the client before the answer to a
  // test probe sent after everything under test.
  static std::vector<Bytes> Received(kernel::testing::TestClient& c, uint32_t cmd) {
    c.Probe();
    std::vector<Bytes> out;
    for (auto& f : c.ReadUntilProbeAnswer())
      if (kvtest::FrameCmd(f) == cmd) out.push_back(std::move(f));
    return out;
  }

  // Sends the frame and waits until the Kernel has handled it (and queued
  // whatever it sends on).
  static void Settle(kernel::testing::TestClient& c, const Bytes& frame) {
    c.Send(frame);
    c.Probe();
    c.ReadUntilProbeAnswer();
  }

  static kernel::ptl::PtlSyncGroup SyncGroupOf(const Bytes& f) {
    auto p = protocol::NewPacketFromBytes(Bytes(f));
    kernel::ptl::PtlSyncGroup g;
    g.Unpack(p);
    return g;
  }
};

}  // namespace login::testing
