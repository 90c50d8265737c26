#include "platform/io/io.h"

#include <pthread.h>
#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/signal_stack.h"

namespace platform::io {
namespace {

std::mutex gMu;
std::size_t gIoThreads = 0;
std::size_t gWorkers = 64;

std::size_t IoThreads() {
  std::lock_guard lock(gMu);
  return gIoThreads ? gIoThreads : std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

// An io_context kept running by `threads` detached threads.
struct Loop {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};

  Loop(std::size_t threads, int concurrencyHint) : ctx(concurrencyHint) {
    for (std::size_t i = 0; i < threads; ++i) {
      // Detached: the process ends through _exit, never by joining these.
      std::thread([this] {
        // A fatal-signal handler must run even after a handler overflows the stack.
        base::EnsureSignalStack();
        // A write to a peer that has gone must fail with EPIPE, not end the
        // process; splice(2) has no flag to say so per call.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        for (;;) {
          try {
            ctx.run();
            return;
          } catch (...) {
            // A handler that throws must not take the I/O thread down.
          }
        }
      }).detach();
    }
  }
};

// Never destroyed: I/O threads may still run while static destructors would.
Loop& Shared() {
  static Loop* loop = new Loop(IoThreads(), BOOST_ASIO_CONCURRENCY_HINT_DEFAULT);
  return *loop;
}

struct Pool {
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<std::size_t> next{0};
};

Pool& ThePool() {
  static Pool* pool = [] {
    auto* p = new Pool;
    std::size_t n = IoThreads();
    // One thread per context: the context's own locking is not needed.
    for (std::size_t i = 0; i < n; ++i) p->loops.push_back(std::make_unique<Loop>(1, 1));
    return p;
  }();
  return *pool;
}

}  // namespace

boost::asio::io_context& Context() { return Shared().ctx; }

boost::asio::io_context& NextContext() {
  Pool& p = ThePool();
  return p.loops[p.next.fetch_add(1, std::memory_order_relaxed) % p.loops.size()]->ctx;
}

std::size_t PoolSize() { return ThePool().loops.size(); }

namespace {

// The pool behind PostWork. Handing a small job to a sleeping thread costs
// a futex wake and a context switch on each side, which dominated short
// HTTP requests; so a worker that has just finished looks for more work for
// a short while before it sleeps, and a post wakes a sleeper only when the
// spinning workers cannot take all that is queued. Spinning pays only while
// jobs come closer together than the spin lasts: at a slower pace every spin
// runs out empty and burns its time, so workers then sleep at once.
class WorkPool {
 public:
  explicit WorkPool(std::size_t threads) {
    maxSpinners_ = std::clamp<int>(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 4);
    for (std::size_t i = 0; i < threads; ++i) {
      std::thread([this] {
        base::EnsureSignalStack();  // as on the I/O threads
        Run();
      }).detach();
    }
  }

  void Post(std::function<void()> fn) {
    NotePost();
    bool wake;
    {
      std::lock_guard l(mu_);
      q_.push_back(std::move(fn));
      queued_.store(q_.size(), std::memory_order_release);
      wake = sleepers_ > 0 && q_.size() > static_cast<std::size_t>(spinners_);
    }
    if (wake) cv_.notify_one();
  }

 private:
  static constexpr auto kSpin = std::chrono::microseconds(50);

  static int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // A running average of the time between posts (each new gap weighs 1/8).
  // Posters race on it without a lock; a lost update only blurs the average.
  void NotePost() {
    int64_t now = NowNs();
    int64_t last = lastPostNs_.exchange(now, std::memory_order_relaxed);
    if (last == 0) return;
    int64_t gap = std::min<int64_t>(now - last, kGapCapNs);
    int64_t avg = avgGapNs_.load(std::memory_order_relaxed);
    avgGapNs_.store(avg + (gap - avg) / 8, std::memory_order_relaxed);
  }

  bool JobsComeQuickly() const {
    constexpr int64_t spinNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kSpin).count();
    return avgGapNs_.load(std::memory_order_relaxed) < spinNs;
  }

  void Run() {
    std::unique_lock l(mu_);
    for (;;) {
      if (!q_.empty()) {
        auto fn = std::move(q_.front());
        q_.pop_front();
        queued_.store(q_.size(), std::memory_order_release);
        l.unlock();
        try {
          fn();
        } catch (...) {
          // A job that throws must not take its worker down.
        }
        fn = nullptr;  // the job's captures go before the next one starts
        l.lock();
        if (q_.empty() && spinners_ < maxSpinners_ && JobsComeQuickly()) {
          ++spinners_;
          l.unlock();
          SpinForWork();
          l.lock();
          --spinners_;
        }
        continue;
      }
      // Counted under the same lock in which a post decides whether to wake.
      ++sleepers_;
      cv_.wait(l, [&] { return !q_.empty(); });
      --sleepers_;
    }
  }

  void SpinForWork() {
    auto until = std::chrono::steady_clock::now() + kSpin;
    for (int i = 0;; ++i) {
      if (queued_.load(std::memory_order_acquire) > 0) return;
      if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  std::atomic<std::size_t> queued_{0};
  static constexpr int64_t kGapCapNs = 10'000'000;  // one long pause must not hide a burst for long
  std::atomic<int64_t> lastPostNs_{0};
  std::atomic<int64_t> avgGapNs_{0};
  int sleepers_ = 0;
  int spinners_ = 0;
  int maxSpinners_ = 1;
};

WorkPool& ThePostPool() {
  static WorkPool* pool = [] {
    std::size_t n;
    {
      std::lock_guard lock(gMu);
      n = gWorkers;
    }
    return new WorkPool(n);
  }();
  return *pool;
}

}  // namespace

void PostWork(std::function<void()> fn) { ThePostPool().Post(std::move(fn)); }

void Configure(std::size_t ioThreads, std::size_t workerThreads) {
  std::lock_guard lock(gMu);
  gIoThreads = ioThreads;
  if (workerThreads) gWorkers = workerThreads;
}

}  // namespace platform::io
