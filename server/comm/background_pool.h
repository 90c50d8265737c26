// Bounded background executors: named pools of a fixed number of threads
// with a queue of limited length.
//
// Work that a request or a connection hands off (status rows, cloud-box
// inserts, web-hook posts, pushes, the Kernel's large fan-outs) goes to one
// of these instead of a thread or task of its own, so that a flood of
// requests can neither start unbounded threads nor queue unbounded memory.
// Each submission says what a full queue does with it:
//  - kRunOnCaller: the job runs at once on the submitting thread. Nothing is
//    lost and the submitter slows down (back-pressure). For jobs that write
//    stored data.
//  - kDrop: the job is dropped and counted, with one warning a minute per
//    pool. For jobs whose loss loses no stored data.
//
// A job that throws is logged and recorded as a panic under the pool's name;
// the thread goes on with the next job.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace comm {

enum class WhenFull {
  kRunOnCaller,
  kDrop,
};

struct BackgroundPoolCounters {
  uint64_t queued = 0;       // jobs taken into the queue so far
  uint64_t run = 0;          // jobs that have finished, on a pool thread or on the caller
  uint64_t ranOnCaller = 0;  // of these, jobs run on the submitting thread (queue full or stopped)
  uint64_t dropped = 0;      // jobs dropped: queue full, submitted after Stop, or discarded by Stop
  std::size_t pending = 0;   // jobs queued or running now
};

class BackgroundPool {
 public:
  // Starts `threads` threads (at least 1); at most `queueLimit` jobs wait
  // (at least 1).
  BackgroundPool(std::string name, std::size_t threads, std::size_t queueLimit);
  // Stop().
  ~BackgroundPool();
  BackgroundPool(const BackgroundPool&) = delete;
  BackgroundPool& operator=(const BackgroundPool&) = delete;

  // Queues the job; when the queue is full (or the pool is stopped) runs it
  // on this thread or drops it, as `whenFull` says. False when dropped.
  bool Submit(std::function<void()> job, WhenFull whenFull);

  // Takes no more jobs and ends the threads: queued jobs submitted with
  // kRunOnCaller still run (they carry stored data); queued kDrop jobs are
  // discarded and counted as dropped. Returns when the threads have ended.
  // Later submissions run on the caller or are dropped, by their own rule.
  // Idempotent; never call it from a job of this pool.
  void Stop();

  // Waits until no job is queued or running.
  void WaitIdle();

  BackgroundPoolCounters Counters() const;
  const std::string& Name() const { return name_; }
  std::size_t Threads() const { return threads_.size(); }
  std::size_t QueueLimit() const { return limit_; }

 private:
  struct Job {
    std::function<void()> fn;
    bool keep;  // submitted with kRunOnCaller: never discarded
  };

  void Run();
  void RunJob(std::function<void()>& fn);
  void CountDrop(std::unique_lock<std::mutex>& lock);  // warns at most once a minute

  const std::string name_;
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable work_;  // a job was queued, or stop
  std::condition_variable idle_;  // pending_ reached 0
  std::deque<Job> queue_;
  bool stopping_ = false;
  BackgroundPoolCounters counters_;
  std::chrono::steady_clock::time_point lastWarn_{};
  bool warned_ = false;
  std::vector<std::thread> threads_;
  std::once_flag stopOnce_;
};

// Jobs queued or running in every live pool (the statistics' thread figure
// adds them to the process's threads).
std::size_t BackgroundJobsInFlight();

// Name and counters of every live pool, in order of creation.
std::vector<std::pair<std::string, BackgroundPoolCounters>> BackgroundPoolStats();

}  // namespace comm
