// Test helpers of the relay and push tests, on top of the Kernel's shared
// test client: reads up to a closing frame, named clients, and a fixture that
// logs them in on one Kernel per test suite. Every wait is bounded.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "server/comm/safego_test_util.h"
#include "server/kernel/kernel_push.h"
#include "server/kernel/kernel_test_util.h"

namespace kernel::testing {

using kvtest::Bytes;
using kvtest::LogCapture;
using kvtest::WaitUntil;
using namespace std::chrono_literals;

inline uint32_t CmdOf(const Bytes& f) { return kvtest::FrameCmd(f); }

class TestClient : public kvtest::Client {
 public:
  using kvtest::Client::Client;
  using kvtest::Client::Send;
  void Send(const protocol::Frame& frame) { kvtest::Client::Send(*frame); }

  // Frames read up to the first one that `last` accepts (not included).
  std::vector<Bytes> ReadUntil(const std::function<bool(const Bytes&)>& last, std::chrono::milliseconds limit = 3s) {
    std::vector<Bytes> got;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto f = left.count() > 0 ? Read(left) : std::nullopt;
      if (!f) {
        ADD_FAILURE() << "the closing frame did not arrive";
        return got;
      }
      if (last(*f)) return got;
      got.push_back(std::move(*f));
    }
  }

  // Frames read up to the department notice that carries `marker` as its
  // department id. The marker goes out after everything under test, so every
  // frame meant for this client precedes it.
  std::vector<Bytes> ReadUntilMarker(uint32_t marker) {
    return ReadUntil([marker](const Bytes& f) { return CmdOf(f) == ptl::kCmdSyncDept && MarkerOf(f) == marker; });
  }
  // Frames read up to the answer of a test probe (Probe()).
  std::vector<Bytes> ReadUntilProbeAnswer() {
    return ReadUntil([](const Bytes& f) { return CmdOf(f) == ptl::kCmdTesst; });
  }
  // A test command whose answer comes back after every earlier command of
  // this connection has been handled.
  void Probe() { Send(ptl::PtlTesst{0, 0, 0x55}.Pack()); }

  // Connection login as uid; the connection id from the answer.
  uint32_t Login(uint32_t uid, uint8_t state = 1) {
    auto answer = kvtest::Login(*this, uid, state);
    if (!answer) throw std::runtime_error("no login answer");
    auto p = protocol::NewPacketFromBytes(std::move(*answer));
    ptl::PtlLoginFast back;
    back.Unpack(p);
    return back.ConnID;
  }

  // Asks for the peer-link role; the role is set once the answer is back.
  void BecomePeer() {
    Send(kvtest::TestFrame(ptl::kKindPeer));
    if (!ReadCmd(ptl::kCmdTesst)) throw std::runtime_error("no test answer");
  }

  static uint32_t MarkerOf(const Bytes& f) {
    auto p = protocol::NewPacketFromBytes(Bytes(f));
    ptl::PtlSyncDeptUser head;
    head.Unpack(p);
    return p.ReadUint32();
  }
  static protocol::Frame Marker(uint32_t marker) { return ptl::PackDeptNotify(ptl::kDeptChanged, marker, 0, "", 0); }
};

// One Kernel on 127.0.0.1 for the whole test suite; lists and hooks are
// emptied between tests once every client of the test has gone.
class KernelFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kernel_ = new kvtest::RunningKernel(); }
  static void TearDownTestSuite() {
    delete kernel_;
    kernel_ = nullptr;
  }
  void TearDown() override {
    clients_.clear();
    EXPECT_TRUE(WaitUntil([] { return UserList().GetOnlineCount() == 0 && !GetPeerLink(); }));
    ResetHooksForTest();
    GroupList().ResetForTest();
    UserList().ResetForTest();
  }

  TestClient& Connect() {
    clients_.push_back(std::make_unique<TestClient>(kernel_->Port()));
    if (!clients_.back()->Ok()) throw std::runtime_error("connect to the test Kernel failed");
    return *clients_.back();
  }

  static inline kvtest::RunningKernel* kernel_ = nullptr;
  std::vector<std::unique_ptr<TestClient>> clients_;
};

// Named clients: a1 and a2 log in as user 101, b1 102, c1 103, d1 104; the
// peer link; one connection that never logs in.
inline constexpr uint32_t kA = 101, kB = 102, kC = 103, kD = 104, kGid = 500;

enum Who { A1, A2, B1, C1, D1, P, U, kWhoCount };
inline constexpr const char* kWhoName[] = {"a1", "a2", "b1", "c1", "d1", "peer", "unbound"};
// Counts per receiver, in the order a1 a2 b1 c1 d1 peer.
using Counts = std::array<int, 6>;

class KernelClientsTest : public KernelFixture {
 protected:
  void SetUp() override {
    for (int w = 0; w < kWhoCount; ++w) c_[w] = &Connect();
    c_[P]->BecomePeer();
    ASSERT_TRUE(WaitUntil([] { return GetPeerLink() != nullptr; }));
    const uint32_t uids[] = {kA, kA, kB, kC, kD};
    for (int w = A1; w <= D1; ++w) id_[w] = c_[w]->Login(uids[w]);
  }

  // Sends `frame` from `sender`, then a closing notice; returns, per
  // receiver, the frames of command `cmd` that arrived before it.
  std::array<std::vector<Bytes>, 6> Exchange(Who sender, const Bytes& frame, uint32_t cmd) {
    uint32_t marker = ++marker_;
    TestClient& s = *c_[sender];
    s.Send(frame);
    s.Send(TestClient::Marker(marker));
    bool senderGetsMarker = sender != P && sender != U;
    if (!senderGetsMarker) s.Probe();
    std::array<std::vector<Bytes>, 6> got;
    for (int w = A1; w <= P; ++w) {
      auto frames = (w == sender && !senderGetsMarker) ? c_[w]->ReadUntilProbeAnswer() : c_[w]->ReadUntilMarker(marker);
      for (auto& f : frames)
        if (CmdOf(f) == cmd) got[w].push_back(std::move(f));
    }
    if (sender == U) c_[U]->ReadUntilProbeAnswer();
    return got;
  }

  // Runs `op` on this thread, then sends a closing notice to everyone;
  // returns, per receiver, the frames of command `cmd` that arrived before it.
  std::array<std::vector<Bytes>, 6> Push(const std::function<void()>& op, uint32_t cmd) {
    uint32_t marker = ++marker_;
    op();
    BroadcastSyncDept(TestClient::Marker(marker));
    std::array<std::vector<Bytes>, 6> got;
    for (int w = A1; w <= P; ++w)
      for (auto& f : c_[w]->ReadUntilMarker(marker))
        if (CmdOf(f) == cmd) got[w].push_back(std::move(f));
    return got;
  }

  static Counts CountsOf(const std::array<std::vector<Bytes>, 6>& got) {
    Counts n{};
    for (size_t i = 0; i < got.size(); ++i) n[i] = static_cast<int>(got[i].size());
    return n;
  }

  TestClient* c_[kWhoCount] = {};
  uint32_t id_[kWhoCount] = {};
  static inline std::atomic<uint32_t> marker_{1000000};
};

}  // namespace kernel::testing
