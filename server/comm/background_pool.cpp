/*
 * Runs handed-off jobs on a fixed set of threads fed by one bounded queue. Submit queues a job,
 * runs it on the submitting thread or drops it; Run takes queued jobs from the front, and both
 * ways of running go through RunJob, which turns an exception into a log line and a panic record.
 * One mutex per pool guards the queue, the stop flag and the counters, and is released while a job
 * runs.
 */
#include "server/comm/background_pool.h"

#include <algorithm>

#include <fmt/format.h>

#include "server/comm/comm_log.h"
#include "server/comm/panic.h"

namespace comm {
namespace {

constexpr auto kWarnEvery = std::chrono::minutes(1);

// Every live pool, for the statistics.
struct Registry {
  std::mutex mu;
  std::vector<BackgroundPool*> pools;
};

Registry& Pools() {
  static auto* r = new Registry;  // pools made by static objects may outlive static destructors
  return *r;
}

}  // namespace

BackgroundPool::BackgroundPool(std::string name, std::size_t threads, std::size_t queueLimit)
    : name_(std::move(name)), limit_(std::max<std::size_t>(1, queueLimit)) {
  {
    std::lock_guard lock(Pools().mu);
    Pools().pools.push_back(this);
  }
  threads = std::max<std::size_t>(1, threads);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

BackgroundPool::~BackgroundPool() {
  // The registry lock is taken only after the threads have ended: a job still draining may ask for
  // the statistics, which need that lock, and joining while holding it would deadlock.
  Stop();
  std::lock_guard lock(Pools().mu);
  std::erase(Pools().pools, this);
}

bool BackgroundPool::Submit(std::function<void()> job, WhenFull whenFull) {
  if (!job) return true;
  {
    std::unique_lock lock(mu_);
    if (!stopping_ && queue_.size() < limit_) {
      queue_.push_back({std::move(job), whenFull == WhenFull::kRunOnCaller});
      ++counters_.queued;
      ++counters_.pending;
      lock.unlock();
      work_.notify_one();
      return true;
    }
    if (whenFull == WhenFull::kDrop) {
      CountDrop(lock);
      return false;
    }
    // Counted before the lock is released, so WaitIdle also waits for jobs running on their
    // submitters.
    ++counters_.pending;
  }
  RunJob(job);
  {
    std::lock_guard lock(mu_);
    ++counters_.run;
    ++counters_.ranOnCaller;
    if (--counters_.pending == 0) idle_.notify_all();
  }
  return true;
}

void BackgroundPool::Stop() {
  std::call_once(stopOnce_, [this] {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // Droppable jobs go now; the threads finish the ones that must run.
      std::erase_if(queue_, [this](const Job& j) {
        if (j.keep) return false;
        ++counters_.dropped;
        --counters_.pending;
        return true;
      });
      // If the discarded jobs were the last pending ones, no thread will finish a job and wake
      // WaitIdle.
      if (counters_.pending == 0) idle_.notify_all();
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
  });
}

void BackgroundPool::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return counters_.pending == 0; });
}

BackgroundPoolCounters BackgroundPool::Counters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

void BackgroundPool::Run() {
  EnsureSignalStack();
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to run
    auto fn = std::move(queue_.front().fn);
    queue_.pop_front();
    lock.unlock();
    RunJob(fn);
    fn = nullptr;  // the job's captures go before it counts as done
    lock.lock();
    ++counters_.run;
    if (--counters_.pending == 0) idle_.notify_all();
  }
}

void BackgroundPool::RunJob(std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    auto p = CurrentPanic();
    LogError(name_, fmt::format("background job failed: {}", p.message));
    AddPanicRecord(name_, p.message, p.stack);
  }
}

// Called with the lock held; returns with it still held when the warning is suppressed, released
// when one is logged. With drops at 0, 30 and 61 seconds, the first and third warn, and the third
// reports 3 dropped.
void BackgroundPool::CountDrop(std::unique_lock<std::mutex>& lock) {
  uint64_t dropped = ++counters_.dropped;
  auto now = std::chrono::steady_clock::now();
  if (warned_ && now - lastWarn_ < kWarnEvery) return;
  warned_ = true;
  lastWarn_ = now;
  bool stopped = stopping_;
  lock.unlock();
  LogWarn(name_, stopped ? fmt::format("background pool stopped: job dropped ({} dropped so far)", dropped)
                         : fmt::format("background queue full ({} waiting): job dropped ({} dropped so far)", limit_,
                                       dropped));
}

std::size_t BackgroundJobsInFlight() {
  std::lock_guard lock(Pools().mu);
  std::size_t n = 0;
  // Lock order is registry first, then pool. Holding the registry also keeps each pool alive here,
  // since its destructor must take that lock to unregister.
  for (auto* p : Pools().pools) n += p->Counters().pending;
  return n;
}

std::vector<std::pair<std::string, BackgroundPoolCounters>> BackgroundPoolStats() {
  std::lock_guard lock(Pools().mu);
  std::vector<std::pair<std::string, BackgroundPoolCounters>> out;
  out.reserve(Pools().pools.size());
  for (auto* p : Pools().pools) out.emplace_back(p->Name(), p->Counters());
  return out;
}

}  // namespace comm
