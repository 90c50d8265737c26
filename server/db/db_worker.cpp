/*
 * Tracks how many writer bodies are running and tells them to stop: the lifecycle hands out one
 * group per start, and that group's mutex guards both the count and the raising of its stop flag.
 */
#include "server/db/db_worker.h"

namespace db {

bool WorkerGroup::Enter() {
  std::lock_guard lk(mu_);
  // Checked under the mutex Stop takes, so once the flag is up the count can only fall and
  // WaitEnded misses no late entry.
  if (stop_.load()) return false;
  ++running_;
  return true;
}

void WorkerGroup::Leave() {
  {
    std::lock_guard lk(mu_);
    --running_;
  }
  cv_.notify_all();
}

bool WorkerGroup::WaitStop(std::chrono::nanoseconds d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return stop_.load(); });
}

void WorkerGroup::WaitEnded() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return running_ == 0; });
}

void WorkerGroup::Stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

std::shared_ptr<WorkerGroup> WorkerLifecycle::Start() {
  std::lock_guard lk(mu_);
  int expected = 0;
  if (!state_.compare_exchange_strong(expected, 1)) return nullptr;
  group_ = std::make_shared<WorkerGroup>();
  return group_;
}

std::shared_ptr<WorkerGroup> WorkerLifecycle::Stop() {
  std::shared_ptr<WorkerGroup> g;
  {
    std::lock_guard lk(mu_);
    int expected = 1;
    if (!state_.compare_exchange_strong(expected, 2)) return nullptr;
    g = group_;
  }
  g->Stop();
  return g;
}

bool WorkerLifecycle::ResetForTest() {
  std::lock_guard lk(mu_);
  int expected = 2;
  // Already reset counts as success; a running lifecycle gives false and keeps its group.
  if (!state_.compare_exchange_strong(expected, 0)) return state_.load() == 0;
  group_.reset();
  return true;
}

}  // namespace db
