#include "platform/io/io.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace platform::io {
namespace {

namespace asio = boost::asio;

// The thread that runs handlers of ctx.
std::thread::id RunnerOf(asio::io_context& ctx) {
  auto p = std::make_shared<std::promise<std::thread::id>>();
  auto f = p->get_future();
  asio::post(ctx, [p] { p->set_value(std::this_thread::get_id()); });
  EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return f.get();
}

TEST(ContextPool, PlacesInTurnOnDistinctContextsWithOwnThreads) {
  const std::size_t n = PoolSize();
  ASSERT_GE(n, 2u);
  std::vector<asio::io_context*> first, second;
  for (std::size_t i = 0; i < n; ++i) first.push_back(&NextContext());
  for (std::size_t i = 0; i < n; ++i) second.push_back(&NextContext());
  // Every context once per round, in the same order each round.
  EXPECT_EQ(std::set<asio::io_context*>(first.begin(), first.end()).size(), n);
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::count(first.begin(), first.end(), &Context()), 0);

  std::set<std::thread::id> runners;
  for (auto* ctx : first) runners.insert(RunnerOf(*ctx));
  EXPECT_EQ(runners.size(), n) << "each context has a thread of its own";
  EXPECT_EQ(runners.count(std::this_thread::get_id()), 0u);
}

// Handlers of one context, posted from many threads at once, run one at a
// time on the same thread and in the order each poster posted them; other
// contexts keep running meanwhile.
TEST(ContextPool, HandlersOfOneContextNeverOverlap) {
  asio::io_context& ctx = NextContext();
  constexpr int kPosters = 4;
  constexpr int kEach = 5000;
  struct State {
    std::atomic<int> inFlight{0};
    std::atomic<bool> overlapped{false};
    std::set<std::thread::id> threads;  // touched only inside handlers
    std::map<int, int> lastSeen;        // poster -> last sequence number run
    bool outOfOrder = false;
    std::atomic<int> done{0};
    std::promise<void> all;
  };
  auto st = std::make_shared<State>();

  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&ctx, st, p] {
      for (int i = 0; i < kEach; ++i) {
        asio::post(ctx, [st, p, i] {
          if (st->inFlight.fetch_add(1) != 0) st->overlapped = true;
          st->threads.insert(std::this_thread::get_id());
          auto it = st->lastSeen.find(p);
          if (it != st->lastSeen.end() && it->second + 1 != i) st->outOfOrder = true;
          st->lastSeen[p] = i;
          st->inFlight.fetch_sub(1);
          if (st->done.fetch_add(1) + 1 == kPosters * kEach) st->all.set_value();
        });
      }
    });
  }
  // Another context is not held up by this one's queue.
  asio::io_context& other = NextContext();
  EXPECT_NE(&other, &ctx);
  EXPECT_NE(RunnerOf(other), std::thread::id());
  for (auto& t : posters) t.join();
  ASSERT_EQ(st->all.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(st->overlapped);
  EXPECT_FALSE(st->outOfOrder);
  EXPECT_EQ(st->threads.size(), 1u);
}

// The shared context keeps several threads for its existing users.
TEST(SharedContext, RunsHandlersAtOnce) {
  struct State {
    std::atomic<int> arrived{0};
    std::promise<void> both;
  };
  auto st = std::make_shared<State>();
  for (int i = 0; i < 2; ++i) {
    asio::post(Context(), [st] {
      // Two handlers that wait for each other finish only when run at once.
      if (st->arrived.fetch_add(1) + 1 == 2) st->both.set_value();
      for (int spin = 0; spin < 10000 && st->arrived.load() < 2; ++spin) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  EXPECT_EQ(st->both.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Jobs that block until all of them run at once finish only if every post
// reaches a thread, even while other workers spin for work; jobs that throw
// leave their workers running.
TEST(PostWork, BlockingJobsAllGetAThread) {
  constexpr int kJobs = 32;  // fewer than the default workers
  struct State {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::promise<void> all;
  };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 100; ++i) PostWork([] { throw std::runtime_error("job failed"); });
    // Workers that have just run a job spin for more: the burst below
    // arrives while they do.
    auto warm = std::make_shared<std::promise<void>>();
    PostWork([warm] { warm->set_value(); });
    warm->get_future().wait();
    auto st = std::make_shared<State>();
    for (int i = 0; i < kJobs; ++i) {
      PostWork([st] {
        st->started.fetch_add(1);
        for (int spin = 0; spin < 20000 && st->started.load() < kJobs; ++spin) {
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        if (st->finished.fetch_add(1) + 1 == kJobs) st->all.set_value();
      });
    }
    ASSERT_EQ(st->all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(st->started.load(), kJobs);
  }
}

}  // namespace
}  // namespace platform::io
