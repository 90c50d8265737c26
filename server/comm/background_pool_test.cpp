// The bounded background executors: what a full queue does with each kind of
// job, what a stop keeps and discards, and the figures statistics read.
#include "server/comm/background_pool.h"

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "server/comm/panic.h"
#include "server/comm/safego_test_util.h"

namespace {

using namespace std::chrono_literals;
using comm::BackgroundPool;
using comm::WhenFull;
using kvtest::LogCapture;
using kvtest::WaitUntil;

// Holds a pool's only thread in a job until opened, so that the queue can be
// filled deterministically.
class Gate {
 public:
  // Submits the blocking job and waits until a thread has taken it. The job
  // holds its own copy of the future: a gate that goes before its pool opens
  // on the way out, and the job must not touch it after that.
  void Block(BackgroundPool& pool) {
    pool.Submit([this, opened = opened_] {
      started_ = true;
      opened.wait();
    }, WhenFull::kRunOnCaller);
    ASSERT_TRUE(WaitUntil([this] { return started_.load(); }));
  }
  void Open() {
    if (!isOpen_.exchange(true)) open_.set_value();
  }
  ~Gate() {
    if (!isOpen_.exchange(true)) open_.set_value();
  }

 private:
  std::atomic<bool> started_{false};
  std::atomic<bool> isOpen_{false};
  std::promise<void> open_;
  std::shared_future<void> opened_ = open_.get_future().share();
};

struct FullCase {
  const char* name;
  WhenFull whenFull;
  bool accepted;       // what Submit answers
  bool ranOnCaller;    // the job ran on the submitting thread, before Submit returned
  uint64_t dropped;
};

TEST(BackgroundPoolTest, FullQueueRunsOnTheCallerOrDrops) {
  const FullCase cases[] = {
      {"run on the caller", WhenFull::kRunOnCaller, true, true, 0},
      {"drop", WhenFull::kDrop, false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    BackgroundPool pool("full-test", 1, 2);
    Gate gate;
    gate.Block(pool);
    std::atomic<int> fillers{0};
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.Submit([&] { ++fillers; }, WhenFull::kDrop));

    std::atomic<bool> ran{false};
    std::thread::id ranOn;
    bool accepted = pool.Submit([&] {
      ranOn = std::this_thread::get_id();
      ran = true;
    }, c.whenFull);
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(ran.load(), c.ranOnCaller);
    if (c.ranOnCaller) {
      EXPECT_EQ(ranOn, std::this_thread::get_id());
    }

    gate.Open();
    pool.WaitIdle();
    EXPECT_EQ(fillers.load(), 2) << "the queued jobs still run";
    EXPECT_EQ(ran.load(), c.accepted) << "a dropped job never runs";
    auto n = pool.Counters();
    EXPECT_EQ(n.dropped, c.dropped);
    EXPECT_EQ(n.ranOnCaller, c.ranOnCaller ? 1u : 0u);
    EXPECT_EQ(n.queued, 3u);
    EXPECT_EQ(n.run, c.accepted ? 4u : 3u);
    EXPECT_EQ(n.pending, 0u);
    EXPECT_EQ(log.Count("job dropped"), c.dropped);
  }
}

TEST(BackgroundPoolTest, DropsWarnOnceAMinute) {
  LogCapture log;
  BackgroundPool pool("warn-test", 1, 1);
  Gate gate;
  gate.Block(pool);
  ASSERT_TRUE(pool.Submit([] {}, WhenFull::kDrop));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(pool.Submit([] {}, WhenFull::kDrop));
  EXPECT_EQ(pool.Counters().dropped, 5u);
  EXPECT_EQ(log.Count("[warn-test] WARN: background queue full (1 waiting): job dropped (1 dropped so far)"), 1u);
  EXPECT_EQ(log.Count("job dropped"), 1u);
}

TEST(BackgroundPoolTest, StopRunsKeptJobsAndDiscardsDroppable) {
  BackgroundPool pool("stop-test", 1, 10);
  Gate gate;
  gate.Block(pool);
  std::atomic<int> kept{0}, droppable{0};
  ASSERT_TRUE(pool.Submit([&] { ++kept; }, WhenFull::kRunOnCaller));
  ASSERT_TRUE(pool.Submit([&] { ++droppable; }, WhenFull::kDrop));
  ASSERT_TRUE(pool.Submit([&] { ++kept; }, WhenFull::kRunOnCaller));

  std::thread stopper([&] { pool.Stop(); });
  ASSERT_TRUE(WaitUntil([&] { return pool.Counters().dropped == 1; })) << "the droppable job goes at once";
  gate.Open();
  stopper.join();
  EXPECT_EQ(kept.load(), 2);
  EXPECT_EQ(droppable.load(), 0);

  // After the stop no thread runs anything: each job by its own rule.
  std::thread::id ranOn;
  EXPECT_TRUE(pool.Submit([&] { ranOn = std::this_thread::get_id(); }, WhenFull::kRunOnCaller));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(pool.Submit([&] { ++droppable; }, WhenFull::kDrop));
  EXPECT_EQ(droppable.load(), 0);
  auto n = pool.Counters();
  EXPECT_EQ(n.dropped, 2u);
  EXPECT_EQ(n.pending, 0u);
  pool.Stop();  // again: nothing
}

TEST(BackgroundPoolTest, RunsUpToItsThreadsAtOnce) {
  constexpr int kThreads = 3;
  BackgroundPool pool("parallel-test", kThreads, 100);
  std::atomic<int> running{0}, most{0};
  for (int i = 0; i < 2 * kThreads; ++i) {
    pool.Submit([&] {
      int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Stay until every thread holds a job (bounded: a lone thread moves on).
      WaitUntil([&] { return most.load() >= kThreads; }, 2s);
      --running;
    }, WhenFull::kRunOnCaller);
  }
  pool.WaitIdle();
  EXPECT_EQ(most.load(), kThreads);
  EXPECT_EQ(pool.Counters().ranOnCaller, 0u);
}

TEST(BackgroundPoolTest, PendingJobsCountInTheProcessFigure) {
  std::size_t before = comm::BackgroundJobsInFlight();
  {
    BackgroundPool pool("inflight-test", 1, 10);
    Gate gate;
    gate.Block(pool);
    pool.Submit([] {}, WhenFull::kDrop);
    pool.Submit([] {}, WhenFull::kRunOnCaller);
    EXPECT_EQ(pool.Counters().pending, 3u);
    EXPECT_EQ(comm::BackgroundJobsInFlight(), before + 3);
    bool listed = false;
    for (const auto& [name, n] : comm::BackgroundPoolStats())
      if (name == "inflight-test") listed = n.queued == 3;
    EXPECT_TRUE(listed);
    gate.Open();
    pool.WaitIdle();
    EXPECT_EQ(comm::BackgroundJobsInFlight(), before);
  }
  for (const auto& [name, n] : comm::BackgroundPoolStats()) EXPECT_NE(name, "inflight-test") << "gone with its pool";
}

TEST(BackgroundPoolTest, AThrowingJobIsRecordedAndTheThreadGoesOn) {
  kvtest::TempDir crash;
  comm::SetCrashDirForTest(crash.Path());
  LogCapture log;
  {
    BackgroundPool pool("throw-test", 1, 10);
    std::atomic<bool> after{false};
    pool.Submit([] { throw std::runtime_error("job broke"); }, WhenFull::kDrop);
    pool.Submit([&] { after = true; }, WhenFull::kDrop);
    pool.WaitIdle();
    EXPECT_TRUE(after.load());
    EXPECT_EQ(pool.Counters().run, 2u);
  }
  EXPECT_TRUE(log.Has("[throw-test] ERROR: background job failed: job broke"));
  auto recs = comm::GetPanicRecords();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.front().Module, "throw-test");
  comm::SetCrashDirForTest({});
}

}  // namespace
