// The Login service's background jobs run on one bounded pool, "chat-jobs"
// (4 threads, 10 000 queued), started with the service and stopped after its
// listener has closed. Each submission says what a full queue does with it
// (comm::WhenFull): jobs that write stored data run on the submitting
// request's own thread, so nothing is lost and the sender slows down; jobs
// whose loss loses no stored data are dropped and counted.
#pragma once

#include <cstddef>
#include <functional>

#include "server/comm/background_pool.h"

namespace login {

inline constexpr std::size_t kChatJobThreads = 4;
inline constexpr std::size_t kChatJobQueue = 10000;

// Starts the pool (nothing when one runs).
void StartChatJobs(std::size_t threads = kChatJobThreads, std::size_t queueLimit = kChatJobQueue);
// Runs the queued jobs that write stored data, discards the others and ends
// the threads; returns when they have ended.
void StopChatJobs();
// Queues the job. Without a running pool a kRunOnCaller job runs here and a
// kDrop job is dropped. False when dropped.
bool SubmitChatJob(std::function<void()> job, comm::WhenFull whenFull);
// The pool's counters (zero without a pool).
comm::BackgroundPoolCounters ChatJobCounters();
// Waits until the pool has nothing queued or running (tests).
void WaitChatJobsIdle();

}  // namespace login
