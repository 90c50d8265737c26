/*
 * Checks how supervised tasks crash, restart, stop and report. The shutdown flag, the wait group
 * and the panic ring belong to the whole process, so the fixture isolates the tests: each gets its
 * own crash folder and log file, counts only records newer than its start, and ends by raising
 * shutdown, waiting for the tasks and lowering the signal again. The tasks run on threads of their
 * own, so their effects are polled for with a bounded wait.
 */
#include "server/comm/safego.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <regex>
#include <vector>

#include "server/comm/panic.h"
#include "server/comm/safego_test_util.h"

// External linkage, so that the symbolised stack can name it.
namespace kvtest_throw {
// Not inlined, so that the throw site keeps a frame of its own for the stack checks to find.
[[gnu::noinline]] void ThrowFaultFromHere() { throw comm::Fault("boom"); }
}  // namespace kvtest_throw

namespace {

using namespace std::chrono_literals;
using kvtest::LogCapture;
using kvtest::TempDir;
using kvtest::WaitUntil;

// The error_code overload yields an empty list for a missing folder, so this can be polled before
// the first report is written. The module name goes into the pattern unescaped and must hold no
// regex characters.
std::vector<std::string> CrashFiles(const std::string& dir, const std::string& module) {
  std::vector<std::string> out;
  std::regex re("crash_\\d{8}_\\d{6}_" + module + "(_\\d+)?\\.log");
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (std::regex_match(name, re)) out.push_back(e.path().string());
  }
  return out;
}

// An empty ring gives 0, so that the records that follow count as newer.
int64_t LatestPanicID() {
  auto recs = comm::GetPanicRecords();
  return recs.empty() ? 0 : recs.front().ID;
}

class SafeGoTest : public ::testing::Test {
 protected:
  void SetUp() override { comm::SetCrashDirForTest(crash_.Path()); }
  void TearDown() override {
    // Every test leaves the signal lowered and its tasks ended.
    comm::Shutdown();
    EXPECT_TRUE(comm::WaitForShutdown(5s));
    // Only after the wait: a task still in its restart loop would find the signal lowered and run
    // on into the next test.
    comm::ResetShutdownForTest();
    comm::SetCrashDirForTest({});
  }
  // Records of this test only (the ring is process-wide).
  std::vector<comm::PanicRecord> RecordsOf(const std::string& module) const {
    std::vector<comm::PanicRecord> out;
    for (auto& r : comm::GetPanicRecords())
      if (r.Module == module && r.ID > firstID_) out.push_back(r);
    return out;
  }
  // Set while the fixture is constructed, before the test body can cause a panic.
  int64_t firstID_ = LatestPanicID();
  TempDir crash_;
  LogCapture log_;
};


TEST_F(SafeGoTest, CrashWithoutRestartIsLoggedRecordedAndFiled) {
  comm::SafeGo("SgCrash", [] { kvtest_throw::ThrowFaultFromHere(); }, 0s);
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("[SgCrash] stopped after crash, not restarted"); }));

  std::string text = log_.Text();
  auto at = text.find("!!! [SgCrash] crashed !!!\nPanic: boom\nStack:\n");
  ASSERT_NE(at, std::string::npos) << text;
  // The stack is the throw site's, not the catch site's.
  EXPECT_NE(text.find("kvtest_throw::ThrowFaultFromHere", at), std::string::npos) << text;
  // The crash entry and the "stopped" line, and no third line about a restart.
  EXPECT_EQ(log_.Count("[SgCrash]"), 2u);

  auto recs = RecordsOf("SgCrash");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Message, "boom");
  EXPECT_TRUE(std::regex_match(recs[0].Time, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
  EXPECT_NE(recs[0].Stack.find("kvtest_throw::ThrowFaultFromHere"), std::string::npos);

  std::vector<std::string> files;
  // The report is written in the background, so it may appear later than the log line waited for
  // above.
  ASSERT_TRUE(WaitUntil([&] { return !(files = CrashFiles(crash_.Path(), "SgCrash")).empty(); }));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(kvtest::ReadFile(files[0]),
            "================================================\n"
            "KESTROVA CRASH REPORT\n"
            "================================================\n"
            "Time:    " + recs[0].Time + "\n"
            "Module:  SgCrash\n"
            "Message: boom\n"
            "------------------------------------------------\n"
            "STACK TRACE:\n" + recs[0].Stack + "\n");
  auto perms = std::filesystem::status(files[0]).permissions();
  EXPECT_EQ(perms & ~std::filesystem::perms(0644), std::filesystem::perms::none);  // 0644 less the umask
}

TEST_F(SafeGoTest, BodyThatReturnsIsRestartedAfterTheDelay) {
  std::atomic<int> runs{0};
  std::atomic<int64_t> uptimeAtStart{-1};
  comm::SafeGo("SgLoop", [&] {
    // Read inside the body, just after the supervisor stamped the start, so each run should see 0
    // whole seconds.
    uptimeAtStart = comm::GetModuleUptime("SgLoop");
    ++runs;
  }, 20ms);
  ASSERT_TRUE(WaitUntil([&] { return runs >= 3; }));
  // A third run means two finished rounds, and each logs this line before it waits.
  EXPECT_GE(log_.Count("[SgLoop] exited, restarting in 20ms\n"), 2u);
  EXPECT_EQ(uptimeAtStart.load(), 0);
}

TEST_F(SafeGoTest, CrashWithDelayRestartsAndSaysSo) {
  std::atomic<int> runs{0};
  comm::SafeGo("SgFlaky", [&] {
    // Only the first run throws. Later ones return normally and are restarted as well, which is
    // why exactly one record is expected.
    if (++runs == 1) throw std::runtime_error("first run fails");
  }, 10ms);
  ASSERT_TRUE(WaitUntil([&] { return runs >= 2; }));
  EXPECT_TRUE(log_.Has("[SgFlaky] restarting in 10ms after crash\n"));
  EXPECT_EQ(RecordsOf("SgFlaky").size(), 1u);
}

TEST_F(SafeGoTest, ShutdownEndsTheRestartWaitAtOnce) {
  // With a delay of one hour, nothing but the shutdown signal can end the wait within the test's
  // time limits.
  comm::SafeGo("SgWait", [] {}, 1h);
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("[SgWait] exited, restarting in 1h0m0s\n"); }));
  auto t0 = std::chrono::steady_clock::now();
  comm::Shutdown();
  EXPECT_TRUE(comm::WaitForShutdown(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(log_.Count("[SgWait]"), 1u);
}

TEST_F(SafeGoTest, NothingStartsAfterShutdown) {
  comm::Shutdown();
  comm::Shutdown();  // a second call changes nothing
  std::atomic<int> runs{0};
  // The two calls are refused at different points: SafeGoTask starts no thread, while SafeGo
  // starts one whose loop returns before the body. The wait below lets that thread finish before
  // runs is read.
  comm::SafeGoTask("SgLate", [&] { ++runs; });
  comm::SafeGo("SgLate2", [&] { ++runs; }, 10ms);
  EXPECT_TRUE(comm::WaitForShutdown(5s));
  EXPECT_EQ(runs.load(), 0);
  EXPECT_TRUE(comm::IsShuttingDown());
}

TEST_F(SafeGoTest, WaitForShutdownReportsATaskThatDoesNotEnd) {
  // Nothing is counted yet, and the condition is tested before any waiting, so even a zero
  // time-out succeeds.
  EXPECT_TRUE(comm::WaitForShutdown(0s));
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> ran{false};
  comm::SafeGoTask("SgBlock", [released, &ran] {
    released.wait();
    ran = true;
  });
  comm::Shutdown();
  // Shutdown does not interrupt a body that is already running; the task stays counted until the
  // promise is fulfilled.
  EXPECT_FALSE(comm::WaitForShutdown(50ms));
  release.set_value();
  EXPECT_TRUE(comm::WaitForShutdown(5s));
  EXPECT_TRUE(ran);
}

TEST_F(SafeGoTest, SafeRunTurnsPanicsIntoErrors) {
  struct Case {
    const char* name;
    std::function<void()> body;
    // An empty Error stands for a body that returns normally. The same value decides below whether
    // a record and a log entry are expected.
    comm::Error want;
  };
  const Case cases[] = {
      {"SrOk", [] {}, {}},
      {"SrText", [] { throw std::runtime_error("bad input"); }, "panic: bad input"},
      {"SrError", [] { throw comm::ErrorException(comm::Error("carried")); }, "carried"},
      {"SrForeign", [] { throw 42; }, "panic: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(comm::SafeRun(c.name, c.body), c.want);
    bool panicked = static_cast<bool>(c.want);
    EXPECT_EQ(RecordsOf(c.name).size(), panicked ? 1u : 0u);
    EXPECT_EQ(log_.Has(fmt::format("!!! [{}] crashed during execution !!!\nPanic: ", c.name)), panicked);
  }
}

}  // namespace
