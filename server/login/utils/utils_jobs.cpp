/*
 * Keeps one shared background pool behind a mutex and hands jobs to it.
 */
#include "server/login/utils/utils_jobs.h"

#include <memory>
#include <mutex>

namespace login {
namespace {

std::mutex gMu;
std::shared_ptr<comm::BackgroundPool> gPool;

// The returned copy keeps the pool alive for its user even if StopChatJobs takes it away
// meanwhile.
std::shared_ptr<comm::BackgroundPool> Pool() {
  std::lock_guard lock(gMu);
  return gPool;
}

}  // namespace

void StartChatJobs(std::size_t threads, std::size_t queueLimit) {
  std::lock_guard lock(gMu);
  if (!gPool) gPool = std::make_shared<comm::BackgroundPool>("chat-jobs", threads, queueLimit);
}

void StopChatJobs() {
  std::shared_ptr<comm::BackgroundPool> pool;
  {
    std::lock_guard lock(gMu);
    // Taken out under the lock but stopped outside it, so other callers need not wait for the
    // threads to end.
    pool = std::move(gPool);
  }
  if (pool) pool->Stop();
}

bool SubmitChatJob(std::function<void()> job, comm::WhenFull whenFull) {
  if (auto pool = Pool()) return pool->Submit(std::move(job), whenFull);
  if (whenFull == comm::WhenFull::kDrop) return false;
  job();
  return true;
}

comm::BackgroundPoolCounters ChatJobCounters() {
  auto pool = Pool();
  return pool ? pool->Counters() : comm::BackgroundPoolCounters{};
}

void WaitChatJobsIdle() {
  if (auto pool = Pool()) pool->WaitIdle();
}

}  // namespace login
