#include "platform/base/fair_mutex.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform::base {
namespace {

// Waiters get the lock in the order they asked for it, each after the
// holder's last unlock (it locked twice), and each may lock it again itself.
TEST(FairRecursiveMutex, TurnsGoInTheOrderOfAsking) {
  FairRecursiveMutex m;
  std::vector<int> order;
  m.lock();
  m.lock();
  std::vector<std::thread> waiters;
  for (int i = 1; i <= 4; ++i) {
    waiters.emplace_back([&, i] {
      std::lock_guard outer(m);
      std::lock_guard inner(m);
      order.push_back(i);
    });
    // The next waiter starts only once this one holds its ticket.
    while (m.Waiting() < uint64_t(i)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  m.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(order.empty()) << "a waiter got in while the holder still held one level";
  m.unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(m.Waiting(), 0u);
}

}  // namespace
}  // namespace platform::base
