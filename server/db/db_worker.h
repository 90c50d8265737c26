// Start and stop of the database layer's background writers.
//
// Each start makes a new group with its own stop signal, so that a writer body
// restarted late by its supervisor sees the stop of its own start and ends at
// once. A stop raises the signal and can wait for every writer that entered
// its body to leave it; a writer that crashed and waits out its restart delay
// has left, so a stop never waits for a restart.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace db {

class WorkerGroup {
 public:
  // At the start of a writer body; false when the group is already stopped.
  // A true result must be paired with Leave (see Member).
  bool Enter();
  void Leave();
  bool Stopped() const { return stop_.load(); }
  // Waits up to d for the stop; true when stopped.
  bool WaitStop(std::chrono::nanoseconds d);
  // Waits until every writer that entered has left.
  void WaitEnded();

  // Enter/Leave for one body: `if (!m.entered) return;`.
  struct Member {
    explicit Member(WorkerGroup& g) : group(g), entered(g.Enter()) {}
    ~Member() {
      if (entered) group.Leave();
    }
    WorkerGroup& group;
    bool entered;
  };

 private:
  friend class WorkerLifecycle;
  void Stop();

  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

// Not started -> running -> stopped, each step at most once (compare-and-swap).
class WorkerLifecycle {
 public:
  // The group of a new start, or null when this was started before.
  std::shared_ptr<WorkerGroup> Start();
  // Raises the stop of the running group and returns it; null when not
  // running. The caller wakes its own waiters, then calls WaitEnded.
  std::shared_ptr<WorkerGroup> Stop();
  bool Running() const { return state_.load() == 1; }
  // Tests only: a stopped lifecycle may start again.
  bool ResetForTest();

 private:
  std::atomic<int> state_{0};  // 0 not started, 1 running, 2 stopped
  std::mutex mu_;
  std::shared_ptr<WorkerGroup> group_;
};

}  // namespace db
