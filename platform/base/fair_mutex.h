// A mutex that hands itself over in the order of asking.
//
// std::mutex lets a thread that has just unlocked take the lock again before
// the ones already waiting, so under steady contention one waiter can lose
// many turns in a row. Here each lock() draws a ticket and the lock goes to
// the tickets in order, so a waiter waits at most for those who asked before
// it. The thread holding it may lock it again (each lock() matched by one
// unlock()).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace platform::base {

class FairRecursiveMutex {
 public:
  void lock() {
    std::unique_lock lk(mu_);
    const auto self = std::this_thread::get_id();
    if (depth_ > 0 && owner_ == self) {
      ++depth_;
      return;
    }
    const uint64_t ticket = next_++;
    cv_.wait(lk, [&] { return depth_ == 0 && serving_ == ticket; });
    owner_ = self;
    depth_ = 1;
  }

  void unlock() {
    {
      std::lock_guard lk(mu_);
      if (--depth_ > 0) return;
      owner_ = {};
      ++serving_;
    }
    cv_.notify_all();
  }

  // Threads waiting for their turn now.
  uint64_t Waiting() const {
    std::lock_guard lk(mu_);
    return next_ - serving_ - (depth_ > 0 ? 1 : 0);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;     // the next ticket to draw
  uint64_t serving_ = 0;  // the ticket whose turn it is
  std::thread::id owner_;
  int depth_ = 0;
};

}  // namespace platform::base
